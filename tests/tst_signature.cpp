/*
 * Checks signature verification on fixed data signed once in initTestCase. Each data row hands the
 * same bytes, hex signature and key path to the whole-buffer check and, through a read-only
 * QBuffer, to the device check, and both must give the row's expected result. Rows cover the
 * built-in, resource and file keys, upper-case hex and blanks in the signature, and the rejection
 * of changed data or digits, short or empty signatures and unusable key files.
 */
#include "security.h"
#include "signing.h"
#include "testsupport.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

using VelHelper::Security;

class TestSignature : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // 14 bytes repeated 1000 times, 14000 in all, so the byte changed at index 500 lies well
    // inside.
    const QByteArray data = QByteArray("package bytes\n").repeated(1000);
    QByteArray signature;

private slots:
    void initTestCase()
    {
        VelTest::initAgentResources();
        signature = VelTest::signHex(data);
        // Two hex digits per signature byte, so the cut-short row's 510 digits lose exactly one
        // byte.
        QCOMPARE(signature.size(), 512);
        QVERIFY(VelTest::writeFile(dir.filePath("nokey.pem"),
                                   "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    }

    void verify_data()
    {
        QTest::addColumn<QByteArray>("signedData");
        QTest::addColumn<QByteArray>("signatureHex");
        QTest::addColumn<QString>("keyPath");
        QTest::addColumn<bool>("valid");

        QByteArray changedData = data;
        // Flipping the lowest bit keeps the length, so only the content differs.
        changedData[500] = changedData[500] ^ 1;
        QByteArray changedDigit = signature;
        // Another hex digit takes its place, so the text stays valid hex of the same length.
        changedDigit[100] = changedDigit[100] == '0' ? '1' : '0';
        QByteArray spaced;
        // Chunks of 64 digits, each followed by a newline or a space and tab in turn: offset 0
        // gets a newline, 64 a space and tab, 128 a newline again.
        for (int i = 0; i < signature.size(); i += 64)
            spaced += signature.mid(i, 64) + (i % 128 ? " \t" : "\n");

        QTest::newRow("built-in key") << data << signature << QString() << true;
        QTest::newRow("key path given") << data << signature << ":/signature/public.key" << true;
        QTest::newRow("key file") << data << signature << VelTest::devKeysDir() + "/signing-public.pem" << true;
        QTest::newRow("upper case") << data << signature.toUpper() << QString() << true;
        QTest::newRow("blanks and line breaks") << data << spaced << QString() << true;
        QTest::newRow("one byte changed") << changedData << signature << QString() << false;
        QTest::newRow("one digit changed") << data << changedDigit << QString() << false;
        QTest::newRow("cut short") << data << signature.left(510) << QString() << false;
        QTest::newRow("empty signature") << data << QByteArray() << QString() << false;
        QTest::newRow("missing key") << data << signature << dir.filePath("missing.pem") << false;
        QTest::newRow("no public key") << data << signature << dir.filePath("nokey.pem") << false;
        QTest::newRow("private key only")
            << data << signature << VelTest::devKeysDir() + "/signing-private.pem" << false;
    }

    void verify()
    {
        QFETCH(QByteArray, signedData);
        QFETCH(QByteArray, signatureHex);
        QFETCH(QString, keyPath);
        QFETCH(bool, valid);

        QCOMPARE(Security::verfiySignature(signedData, signatureHex, keyPath), valid);
        QBuffer device(&signedData);
        QVERIFY(device.open(QIODevice::ReadOnly));
        QCOMPARE(Security::verifyDeviceSignature(device, signatureHex, keyPath), valid);
    }

    void largerThanOnePiece()
    {
        QByteArray big(3 * 1024 * 1024 + 17, 'x');
        const QByteArray bigSignature = VelTest::signHex(big);
        QBuffer device(&big);
        QVERIFY(device.open(QIODevice::ReadOnly));
        // No key path, so the built-in key applies, as in the first row.
        QVERIFY(Security::verifyDeviceSignature(device, bigSignature));
    }
};

QTEST_GUILESS_MAIN(TestSignature)
#include "tst_signature.moc"
