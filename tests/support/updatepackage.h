#pragma once

#include <QByteArray>
#include <QString>

namespace VelTest {

// An update package as a release build zips it: "Install Velmarion
// Helper.app" whose program is a copy of `program`, permission bits included.
// Built in `folder`; empty on failure.
QByteArray buildUpdatePackage(const QString& folder, const QString& program);

// An update package of an existing installer bundle, such as the one this
// build made. Written into `folder`; empty on failure.
QByteArray zipInstallerBundle(const QString& bundle, const QString& folder);

// A well-formed package that holds no installer bundle, only a text file.
// Written into `folder`; empty on failure.
QByteArray buildPackageWithoutInstaller(const QString& folder);

} // namespace VelTest
