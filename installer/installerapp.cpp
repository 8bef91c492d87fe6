/*
 * Runs the installer as an application. Init treats a first argument of -s as a silent run, moves
 * an InstallerWorker onto a thread of its own and wires its signals, and UnInit stops that thread
 * and deletes the window. A silent run quits when the worker's thread finishes. Otherwise an
 * InstallerWindow shows the worker's progress, text and failure. The failure text is also kept for
 * failure().
 */
#include "installerapp.h"

#include "installerwindow.h"
#include "installerworker.h"
#include "platformpaths.h"

#include <QLocale>
#include <QTimer>

InstallerApp::InstallerApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

InstallerApp::~InstallerApp() = default;

bool InstallerApp::Init()
{
    silent = false;
    window = nullptr;
    const QStringList args = arguments();
    // Only an exact "-s" in the first place counts; any other or later argument leaves the run
    // interactive.
    if (args.size() >= 2 && args.at(1) == QLatin1String("-s"))
        silent = true;

    auto* worker = new InstallerWorker;
    worker->moveToThread(&workerThread);
    // The worker is deleted on its own thread once that thread's event loop ends.
    connect(&workerThread, &QThread::finished, worker, &QObject::deleteLater);
    // Queued, so it is in before the thread's end quits a silent run.
    connect(worker, &InstallerWorker::failed, this, [this](const QString& results) { failureResults = results; });

    if (silent) {
        connect(&workerThread, &QThread::finished, this, &QCoreApplication::quit);
    } else {
        VelHelper::Platform::ShowDockIcon();
        if (translator.load(QLocale::system(), QStringLiteral("installer"), QStringLiteral("_"),
                            QStringLiteral(":/translations"), QStringLiteral(".qm")))
            installTranslator(&translator);
        setAttribute(Qt::AA_UseHighDpiPixmaps);
        window = new InstallerWindow(nullptr);
        window->show();
        connect(worker, &InstallerWorker::updateProgress, window, &InstallerWindow::updateProgress);
        connect(worker, &InstallerWorker::debugText, window, &InstallerWindow::debugText);
        connect(worker, &InstallerWorker::failed, window, &InstallerWindow::showFailure);
        window->bringToFront();
    }

    // The timer lives on this thread; its call reaches doWork queued, on the
    // worker thread, once the event loop runs.
    QTimer::singleShot(1000, worker, SLOT(doWork()));
    workerThread.start(QThread::InheritPriority);
    return true;
}

void InstallerApp::UnInit()
{
    workerThread.quit();
    workerThread.wait();
    delete window;
    window = nullptr;
}
