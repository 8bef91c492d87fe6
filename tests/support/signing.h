#pragma once

#include <QByteArray>

namespace VelTest {

// Hex SHA-512 RSA signature of `data` made with the development signing key of
// the build tree, as a manifest or feed would carry it.
QByteArray signHex(const QByteArray& data);

} // namespace VelTest
