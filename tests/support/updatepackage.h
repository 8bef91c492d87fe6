#pragma once

#include <QByteArray>
#include <QString>

namespace VelTest {

// An update package as a release build zips it: "Install Velmarion
// Helper.app" whose program is a copy of `program`, permission bits included.
// Built in `folder`; empty on failure.
QByteArray buildUpdatePackage(const QString& folder, const QString& program);

} // namespace VelTest
