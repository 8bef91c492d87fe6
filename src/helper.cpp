/*
 * Sets up the agent's application object. The constructor registers the embedded resources and
 * logs the version. Init then keeps the process running without windows, fixes the TLS CA list,
 * detects a bundle layout, loads translations and removes old package folders.
 */
#include "helper.h"

#include "buildconfig.h"
#include "logging.h"
#include "platform/platformpaths.h"
#include "settings.h"

#include <QDir>
#include <QIcon>
#include <QLocale>
#include <QSslConfiguration>

// Resources live in the static core library, whose initialiser the linker
// would otherwise drop.
static void initResources()
{
    Q_INIT_RESOURCE(velhelper);
}

namespace VelHelper {

HelperApp::HelperApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
    initResources();
    Logging(LogInfo) << "HelperApp version" << versionText() << "starting";
}

HelperApp::~HelperApp() = default;

QString HelperApp::versionText()
{
    // A display version of 2.1 with build 37 gives "2.1-37".
    return QStringLiteral(VEL_DISPLAY_VERSION "-") + QString::number(VEL_BUILD_NUMBER);
}

bool HelperApp::Init()
{
    QGuiApplication::setQuitOnLastWindowClosed(false);
    setAttribute(Qt::AA_UseHighDpiPixmaps);
    QSettings::setDefaultFormat(QSettings::NativeFormat);
    {
        Settings settings;
        settings.uuid();

        setWindowIcon(QIcon(QStringLiteral(":/images/velmarion.png")));

        // Pin the CA list once, so every later TLS connection validates
        // against the same set.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(tls.caCertificates());
        QSslConfiguration::setDefaultConfiguration(tls);

        bundle = false;
        // This is two levels above the executable's folder, so /a/b/c/bin gives /a/b; when it is a
        // bundle it becomes the working folder.
        const QString bundlePath = QDir::cleanPath(QDir(applicationDirPath() + QStringLiteral("/../..")).absolutePath());
        if (Platform::isBundle(bundlePath)) {
            bundle = true;
            QDir::setCurrent(bundlePath);
        }

        installTranslations();
        cleanupOldApps();
    }
    return true;
}

void HelperApp::UnInit()
{
}

bool HelperApp::installTranslations()
{
    // Tries helper_de_DE.qm, then helper_de.qm, and so on for the system locale under the
    // translation resources. When none is found, nothing is installed and the result is false.
    if (!translator.load(QLocale::system(), QStringLiteral("helper"), QStringLiteral("_"),
                         QStringLiteral(":/translations"), QStringLiteral(".qm")))
        return false;
    return installTranslator(&translator);
}

} // namespace VelHelper
