#pragma once

// What the benchmarks that set the product beside a floor share: rounds that alternate the two sides, the
// median of a round, and the machine's load average printed beside every ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace wendar::bench {

// The load average over the last minute (/proc/loadavg); -1 where it cannot be read.
inline double loadAverage() {
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (!file) return -1;
    double load = -1;
    if (std::fscanf(file, "%lf", &load) != 1) load = -1;
    std::fclose(file);
    return load;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Microseconds that `work` takes.
template <typename F> double microseconds(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// One round of a product measured beside its floor: a figure of each (microseconds), their ratio and the
// load at the round's end.
struct Round {
    double product = 0;
    double floor = 0;
    double load = 0;
    double ratio() const { return floor > 0 ? product / floor : 0; }
};

// Prints the table's head: the column names of printRound.
inline void printRoundHead(const char* product, const char* floor) {
    std::printf("%-14s %12s %12s %8s %8s\n", "round", product, floor, "ratio", "load 1m");
}

inline void printRound(const char* label, int number, const Round& round, double goal) {
    std::printf("%-10s %3d %12.1f %12.1f %8.2f %8.2f%s\n", label, number, round.product, round.floor, round.ratio(),
                round.load, round.ratio() <= goal ? "" : "   over the goal");
}

// The worst ratio of the rounds (0 without rounds).
inline double worstRatio(const std::vector<Round>& rounds) {
    double worst = 0;
    for (const Round& round : rounds) worst = std::max(worst, round.ratio());
    return worst;
}

}  // namespace wendar::bench
