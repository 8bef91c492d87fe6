/*
 * Builds the update prompt from its Designer form and hides the logo, release notes and skip
 * button until updateView decides which of them apply to the first kept update. Skipping records
 * the shown version in Settings and rejects, so exec() returns Rejected.
 */
#include "usernotification.h"

#include "logging.h"
#include "settings.h"
#include "ui_usernotification.h"
#include "updateservice.h"

#include <QIcon>

using namespace VelHelper;

namespace {

// Inserted through %1, so the translated strings never contain it.
const char* const productName = "Velmarion Helper";

} // namespace

UserNotification::UserNotification(QWidget* parent)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , ui(new Ui_UserNotification)
{
    setWindowIcon(QIcon(QStringLiteral(":/images/velmarion.png")));
    ui->setupUi(this);
    // setupUi must run first: it creates pshSkip and the other widgets.
    connect(ui->pshSkip, &QPushButton::clicked, this, &UserNotification::ignoreUpdate);
    ui->textBrowser->hide();
    ui->pshSkip->hide();
    ui->labelLogo->hide();
}

UserNotification::~UserNotification()
{
    delete ui;
}

void UserNotification::updateView()
{
    setWindowTitle(tr("Software Update", "windowTitle"));
    ui->labelLogo->setPixmap(QIcon(QStringLiteral(":/images/velmarion.png")).pixmap(64, 64));
    ui->labelLogo->show();

    const AppcastUpdate update = Config::Instance()->updates().first();
    m_shownVersion = update.enclosure().getVersion();
    if (update.isCritical()) {
        // A critical update cannot be skipped.
        ui->labelText->setText(tr("An important update of %1 is available!", "statusLabel").arg(QLatin1String(productName)));
    } else {
        ui->labelText->setText(tr("A new version of %1 is available!", "statusLabel").arg(QLatin1String(productName)));
        // Only a non-critical update offers the skip button.
        ui->pshSkip->show();
    }
    if (!update.getDescription().isEmpty()) {
        ui->textBrowser->setHtml(update.getDescription());
        ui->textBrowser->show();
    }

    adjustSize();
    show();
    // Clears the minimized bit and adds the active one; raise and activateWindow then bring the
    // prompt to the front.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void UserNotification::ignoreUpdate()
{
    Settings settings;
    // Saved before reject(), so the skipped version is stored before serviceDone sees Rejected.
    settings.setSkippedVersion(m_shownVersion);
    reject();
}

void UserNotification::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        Logging(LogInfo) << "UserNotification languageChange";
        ui->retranslateUi(this);
    }
}
