/*
 * Checks that Version::compare orders dotted version strings numerically, part by part. It returns
 * 1 when the second string is newer, -1 when the first is, and 0 when they are equal. Missing,
 * empty, non-numeric and out-of-range parts count as 0, as the rows show. It also checks that
 * sorting updates with Version::toAscending puts the newest first.
 */
#include "appcast.h"
#include "version.h"

#include <QtTest>

#include <algorithm>

using namespace VelHelper;

class TestVersion : public QObject
{
    Q_OBJECT

private slots:
    void compare_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::newRow("missing zero part") << "1.2" << "1.2.0" << 0;
        QTest::newRow("extra zero parts") << "1.2.0.0" << "1.2" << 0;
        QTest::newRow("second newer") << "1.2" << "1.3" << 1;
        QTest::newRow("first newer") << "1.3" << "1.2" << -1;
        QTest::newRow("numbers not text") << "1.10" << "1.9" << -1;
        QTest::newRow("2 against 10") << "2" << "10" << 1;
        QTest::newRow("build numbers") << "334" << "335" << 1;
        QTest::newRow("equal") << "334" << "334" << 0;
        // The first parts decide: 334 against 1, so the build number reads as newer than the
        // display version.
        QTest::newRow("build against display") << "334" << "1.2.1" << -1;
        QTest::newRow("long tail") << "1.0.0.0.1" << "1" << -1;
        QTest::newRow("empty against 0") << "" << "0" << 0;
        QTest::newRow("empty against 1") << "" << "1" << 1;
        QTest::newRow("1 against empty") << "1" << "" << -1;
        QTest::newRow("letters count 0") << "1.x" << "1.0" << 0;
        QTest::newRow("empty inner part") << "1..2" << "1.0.2" << 0;
        // 2147483648 is one past the largest int, so that part counts as 0 and the versions
        // compare equal.
        QTest::newRow("out of range counts 0") << "1.2147483648" << "1" << 0;
        QTest::newRow("negative extra part on b") << "1" << "1.-1" << 1;
        QTest::newRow("negative extra part on a") << "1.-1" << "1" << -1;
    }

    void compare()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(Version::compare(a, b), expected);
    }

    void sortPutsNewestFirst()
    {
        QList<AppcastUpdate> updates;
        for (const char* version : {"335", "340", "1.2.1", "336"}) {
            AppcastEnclosure enclosure;
            enclosure.setVersion(version);
            AppcastUpdate update;
            update.addEnclosure(enclosure);
            updates << update;
        }
        // Despite its name, toAscending yields newest first. "1.2.1" sorts last because its first
        // part, 1, is below 335.
        std::sort(updates.begin(), updates.end(), Version::toAscending);
        QStringList order;
        for (const AppcastUpdate& u : updates)
            order << u.enclosure().getVersion();
        QCOMPARE(order, QStringList({"340", "336", "335", "1.2.1"}));
    }
};

QTEST_GUILESS_MAIN(TestVersion)
#include "tst_version.moc"
