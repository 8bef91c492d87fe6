/*
 * Tests the logging path, in which Logging formats each statement as one timestamped, level-tagged
 * line and LoggerControllerDef writes such lines to a file in the folder named by an environment
 * variable. The tests also cover the sink's verbosity filter, its rotation into a .prv backup and
 * its refusal of shared folders and linked files. The process-wide sink from logSink writes into
 * sinkDir, which is chosen in initTestCase before anything is logged. Most tests point the
 * variable at a temporary folder, build their own sink there and point it back at sinkDir
 * afterwards. Results are always checked by reading the files back as lines.
 */
#include "logging.h"
#include "platformpaths.h"
#include "settings.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using VelHelper::Logging;
using VelHelper::LoggerControllerDef;
using VelTest::modeOf;

namespace {

// Rotation tests size their files relative to this threshold, so they hold whatever its value.
const qint64 limit = LoggerControllerDef::rotateAboveBytes;

// A single trailing newline is dropped before splitting, so the last written line is the last
// entry and an empty file gives no lines rather than one empty string.
QStringList lines(const QString& path)
{
    QString text = VelTest::readFile(path);
    if (text.endsWith('\n'))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split('\n');
}

// On failure QVERIFY returns only from this void helper, so the calling test carries on with the
// file as it is; resize pads with zero bytes.
void writeFileOfSize(const QString& path, qint64 size)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(f.resize(size));
}

} // namespace

class TestLogging : public QObject
{
    Q_OBJECT

    QTemporaryDir sinkDir; // folder of the process-wide sink
    QString sinkFile;

    // Points the next sink made at a folder of its own.
    static void useLogDir(const QString& dir)
    {
        // Only sinks constructed after this call see the new folder, which is why tests set it
        // before building their own sink.
        qputenv("VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX", dir.toUtf8());
    }

private slots:
    void initTestCase()
    {
        VelTest::setAgentIdentity();
        // This must come before the first logging statement so the process-wide sink's file is in
        // sinkDir.
        useLogDir(sinkDir.path());
        sinkFile = sinkDir.path() + "/VelmarionHelper.log";
    }

    void lineForm()
    {
        Logging(VelHelper::LogInfo) << "text with  blanks" << 42 << -7 << 255LL << -16LL << "";
        const QString last = lines(sinkFile).constLast();
        // Each item is followed by one blank, so the empty string leaves two trailing blanks. int
        // values print in decimal and qlonglong values in hexadecimal: 255 becomes ff and -16
        // becomes -10.
        const QRegularExpression form(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} INFO: text with  blanks 42 -7 ff -10  $");
        QVERIFY2(form.match(last).hasMatch(), qPrintable(last));
    }

    // Logged values come from outside; each statement must stay one line.
    void controlCharactersAreEscaped_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("written");
        // Backslash sequences already in the text, quotes and non-ASCII letters stay as they are;
        // only actual control characters are escaped.
        const QString ordinary = QString::fromUtf8("C:\\dir\\n \"q\" \u00e9\u4e2d ~");
        QTest::newRow("ordinary text") << ordinary << ordinary;
        QTest::newRow("forged line") << "abc\n2026-01-01 00:00:00.000 ERROR: forged"
                                     << "abc\\n2026-01-01 00:00:00.000 ERROR: forged";
        QTest::newRow("carriage return and tab") << "a\r\nb\tc" << "a\\r\\nb\\tc";
        QTest::newRow("other controls") << QString::fromUtf8("\x01\x1b[2J\x7f\x0b\x0c") << "\\x01\\x1b[2J\\x7f\\x0b\\x0c";
        QTest::newRow("nul") << QString(QChar(0)) + "x" << "\\x00x";
        QTest::newRow("unicode line ends") << QString::fromUtf8("a\u0085b\u2028c\u2029") << "a\\x85b\\u2028c\\u2029";
    }

    void controlCharactersAreEscaped()
    {
        QFETCH(QString, item);
        QFETCH(QString, written);
        // The count taken before and after shows that an escaped newline did not split the entry
        // into two lines.
        const int before = lines(sinkFile).size();
        Logging(VelHelper::LogInfo) << item << "end";
        const QStringList after = lines(sinkFile);
        QCOMPARE(after.size(), before + 1);
        // mid(24) skips the 23-character timestamp and its blank.
        QCOMPARE(after.constLast().mid(24), "INFO: " + written + " end ");
    }

    void tags_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("tag");
        QTest::newRow("1") << 1 << "FATAL: ";
        QTest::newRow("2") << 2 << "ERROR: ";
        QTest::newRow("3") << 3 << "WARN: ";
        QTest::newRow("4") << 4 << "INFO: ";
        QTest::newRow("0") << 0 << "";
    }

    void tags()
    {
        QFETCH(int, level);
        QFETCH(QString, tag);
        // Only levels 1 to 3 are expected on the Qt message output; ignoreMessage fails the test
        // if the echo is missing.
        if (level >= 1 && level <= 3)
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(" " + QRegularExpression::escape(tag) + "x $"));
        Logging(level) << "x";
        QCOMPARE(lines(sinkFile).constLast().mid(24), tag + "x ");
    }

    void verbosityFilter()
    {
        LoggerControllerDef* sink = VelHelper::logSink();
        // At the default of 4, lines above it such as debug and trace are dropped.
        QCOMPARE(sink->verbosityLevel(), 4);
        const int before = lines(sinkFile).size();
        Logging(VelHelper::LogDebug) << "dropped";
        Logging(VelHelper::LogTrace) << "dropped";
        QCOMPARE(lines(sinkFile).size(), before);

        // Both values are out of range and leave the level at 4.
        sink->setVerbosityLevel(7);
        sink->setVerbosityLevel(-1);
        QCOMPARE(sink->verbosityLevel(), 4);
        sink->setVerbosityLevel(6);
        Logging(VelHelper::LogTrace) << "kept";
        QVERIFY(lines(sinkFile).constLast().endsWith("TRACE: kept "));
        // At 0 even fatal lines are dropped, so the last line is still the trace one.
        sink->setVerbosityLevel(0);
        Logging(VelHelper::LogFatal) << "dropped";
        QVERIFY(lines(sinkFile).constLast().endsWith("TRACE: kept "));
        // The level is restored because later tests share this sink.
        sink->setVerbosityLevel(4);
    }

    void verbosityFromSettings_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("verbosity");
        // An absent key gives 4 and non-numeric text gives 0, while 9 is kept as read, unlike
        // setVerbosityLevel, which refuses out-of-range values.
        QTest::newRow("absent") << QString() << 4;
        QTest::newRow("text") << "loud" << 0;
        QTest::newRow("above range") << "9" << 9;
    }

    void verbosityFromSettings()
    {
        QFETCH(QString, stored);
        QFETCH(int, verbosity);
        QTemporaryDir dir;
        // A folder of its own keeps this sink out of sinkDir.
        useLogDir(dir.path());
        if (stored.isNull())
            VelHelper::Settings().remove("config/logLevel");
        else
            VelHelper::Settings().setValue("config/logLevel", stored);
        LoggerControllerDef sink;
        QCOMPARE(sink.verbosityLevel(), verbosity);
        // The key is removed so the stored level cannot reach sinks built by later tests.
        VelHelper::Settings().remove("config/logLevel");
    }

    // Size of the file before the first counted line, and whether that line
    // triggers a rotation: only a file above 6291456 bytes after it does.
    void rotationAtFirstLine_data()
    {
        QTest::addColumn<int>("lineBytes");
        QTest::addColumn<qint64>("extra");
        QTest::addColumn<bool>("rotated");
        QTest::newRow("exactly the limit") << 4 << qint64(0) << false;
        QTest::newRow("one byte above") << 4 << qint64(1) << true;
    }

    void rotationAtFirstLine()
    {
        QFETCH(int, lineBytes);
        QFETCH(qint64, extra);
        QFETCH(bool, rotated);
        QTemporaryDir dir;
        useLogDir(dir.path());
        const QString path = dir.path() + "/VelmarionHelper.log";
        // With 4 bytes left, "abc" and its newline bring the file to exactly the limit, or one
        // byte over it when extra is 1.
        writeFileOfSize(path, limit - lineBytes + extra);
        writeFileOfSize(path + ".prv", 3); // an older backup is replaced

        LoggerControllerDef sink;
        sink.log("abc", 4); // 3 bytes and the line feed
        // The size is checked after a line is written. A rotating "abc" therefore goes into the
        // backup, and "second" starts the new file.
        sink.log("second", 4);
        if (rotated) {
            QCOMPARE(lines(path), QStringList{"second"});
            // A backup of the whole old file, instead of 3 bytes plus more, shows that the old
            // backup was replaced rather than appended to.
            QCOMPARE(QFileInfo(path + ".prv").size(), limit + extra);
            QVERIFY(VelTest::readFile(path + ".prv").endsWith("abc\n"));
        } else {
            // Without rotation, "second" and its newline add 7 bytes to the limit.
            QCOMPARE(QFileInfo(path).size(), limit + 7);
            QCOMPARE(QFileInfo(path + ".prv").size(), qint64(3));
        }
    }

    void rotationOnlyEveryHundredthLine()
    {
        QTemporaryDir dir;
        useLogDir(dir.path());
        const QString path = dir.path() + "/VelmarionHelper.log";
        LoggerControllerDef sink;
        sink.log("first", 4);
        sink.log("dropped by the filter", 6); // not counted
        QFile grow(path);
        QVERIFY(grow.open(QIODevice::Append));
        // This grows the file past the limit without going through the sink.
        QVERIFY(grow.resize(limit + 10));
        grow.close();
        for (int i = 2; i <= 100; ++i)
            sink.log(QString::number(i), 4);
        QVERIFY(!QFile::exists(path + ".prv"));
        sink.log("101", 4);
        QVERIFY(QFile::exists(path + ".prv"));
        QCOMPARE(QFileInfo(path).size(), qint64(0));
        sink.log("102", 4);
        QCOMPARE(lines(path), QStringList{"102"});
    }

    // The environment's folder is used only when no other user can change
    // it; otherwise the lines, and why, go to the default folder.
    void alternateFolder_data()
    {
        // These rows supply the kind and reason columns fetched below.
        VelTest::addUnsafeFolderRows();
        QTest::newRow("missing, made private") << "missing" << QString(); // empty reason: the folder is used
    }

    void alternateFolder()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir parent;
        // The sink must create a missing folder itself. Other kinds are built by the helper, with
        // sinkDir as the target for a link, and a null result means the helper could not make the
        // folder.
        const QString dir = kind == "missing" ? parent.filePath("logs")
                                              : VelTest::makeUnsafeFolder(kind, parent.filePath("logs"), sinkDir.path());
        if (dir.isNull())
            QSKIP("only root can give a folder to another user");
        useLogDir(dir);
        // The default file is removed first, so anything in it afterwards comes from this sink
        // alone.
        const QString defaultFile = VelHelper::Platform::userLogsDir() + "/VelmarionHelper.log";
        QFile::remove(defaultFile);
        if (!reason.isEmpty())
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("ERROR: Alternate log folder not used"));
        {
            LoggerControllerDef sink;
            sink.log("kept", 4);
        }
        // The variable is reset before the checks because a failing QCOMPARE returns at once and
        // would otherwise leave later sinks pointing at this folder.
        useLogDir(sinkDir.path());
        if (reason.isEmpty()) {
            QCOMPARE(lines(dir + "/VelmarionHelper.log"), QStringList{"kept"});
            // A folder the sink creates is given mode 0700.
            QCOMPARE(modeOf(dir), 0700);
            QVERIFY(!QFile::exists(defaultFile));
            return;
        }
        const QStringList written = lines(defaultFile);
        QCOMPARE(written.size(), 2);
        // The rejected folder and its reason go first to the default file, and then the logged
        // line follows.
        QCOMPARE(written[0].mid(24), "ERROR: Alternate log folder not used, using the default one:  " + dir + " " + reason + " ");
        QCOMPARE(written[1], QString("kept"));
        // The link leads to the process-wide sink's folder.
        QVERIFY(!QFile::exists(dir + "/VelmarionHelper.log") || kind == "link");
        // Even when the link leads into sinkDir, the sink did not write through it.
        QVERIFY(!lines(sinkFile).contains("kept"));
    }

    // Another program's file behind a link at the log's path is never
    // written or truncated; a new log is for the user alone.
    void logFileIsPrivateAndNoLink()
    {
        QTemporaryDir dir;
        useLogDir(dir.path());
        const QString path = dir.path() + "/VelmarionHelper.log";
        {
            LoggerControllerDef sink;
            sink.log("first", 4);
        }
        // A newly created log gets mode 0600.
        QCOMPARE(modeOf(path), 0600);

        QVERIFY(QFile::remove(path));
        QVERIFY(VelTest::writeFile(dir.path() + "/bashrc", "keep\n"));
        // A relative link takes the log's place and points at a file that must stay unchanged.
        QVERIFY(QFile::link("bashrc", path));
        // It names the file and why it could not be opened.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^ERROR: Opening qFile:  \\d+ " + QRegularExpression::escape(path)
                                                               + ": Too many levels of symbolic links$"));
        {
            LoggerControllerDef sink;
            sink.log("lost", 2); // neither written nor echoed
        }
        useLogDir(sinkDir.path());
        QCOMPARE(VelTest::readFile(dir.path() + "/bashrc"), QString("keep\n"));
    }

    void threadsWriteWholeLines()
    {
        QTemporaryDir dir;
        useLogDir(dir.path());
        LoggerControllerDef sink;
        const QString a(500, 'a'), b(500, 'b');
        // Both threads log through the same sink by reference, each 2000 lines of one letter.
        auto writer = [&sink](const QString& text) {
            return QThread::create([&sink, text] {
                for (int i = 0; i < 2000; ++i)
                    sink.log(text, 4);
            });
        };
        QScopedPointer<QThread> t1(writer(a)), t2(writer(b));
        t1->start();
        t2->start();
        // The timeout turns a hang into a failure instead of blocking the run.
        QVERIFY(t1->wait(60000) && t2->wait(60000));
        const QStringList all = lines(dir.path() + "/VelmarionHelper.log");
        // The count checks that no line was lost, and each line being all one letter shows that
        // writes never interleaved within a line.
        QCOMPARE(all.size(), 4000);
        for (const QString& line : all)
            QVERIFY(line == a || line == b);
    }

    // The folder is left at sinkDir for anything logged after these tests.
    void cleanupTestCase() { useLogDir(sinkDir.path()); }
};

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
