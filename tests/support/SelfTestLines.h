#pragma once

// The report of a complete passing self-test, line by line, without its last line (the Orv log check).

#include <QString>
#include <QStringList>

namespace wendar::test {

inline const QStringList kSelfTestPassingLines = {
    QStringLiteral("✓ 比特 API 已连接，连接已保存到钥匙串"),
    QStringLiteral("✓ 已创建独立自检窗口"),
    QStringLiteral("✓ 两个插件通过浏览器原生安装流程安装"),
    QStringLiteral("✓ 首次安装，实际运行 1.0.0；比特内置助手同时运行"),
    QStringLiteral("✓ 更新到 1.0.1，插件 ID 与绑定保持不变"),
    QStringLiteral("✓ 扩展独立停用、启用与重载恢复接口已验证"),
    QStringLiteral("✓ 同名旧插件迁移中断后，原实例恢复、新实例停用"),
    QStringLiteral("✓ 自检摘要已写入比特本地数据库"),
    QStringLiteral("✓ 自检窗口已清理"),
};

}  // namespace wendar::test
