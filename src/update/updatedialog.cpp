/*
 * Walks one update through prompt, download and install using one status label, one progress bar
 * and one button whose role changes at each stage. serviceDone takes the first kept update from
 * Config. It downloads that update at once when it is silent, or asks through UserNotification
 * first. download ties the bar to the new reply, downloadDone leads to onInstall, which starts the
 * installer through Commander, and updateExit reports how the installer ended. Any reject reaches
 * onClose, which emits updateDone.
 */
#include "updatedialog.h"

#include "logging.h"
#include "updateservice.h"
#include "usernotification.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

using namespace VelHelper;

// CustomizeWindowHint keeps only the listed title-bar controls, so there is no maximize or help
// button.
UpdateDialog::UpdateDialog(QWidget* parent)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint)
    , m_progressBar(new QProgressBar(this))
    , m_statusLabel(new QLabel(this))
    , m_button(new QPushButton(this))
{
    setWindowTitle(tr("Software Update", "windowTitle"));
    const QIcon icon(QStringLiteral(":/images/velmarion.png"));
    setWindowIcon(icon);

    m_progressBar->setTextVisible(false);
    m_statusLabel->setTextFormat(Qt::AutoText);
    m_button->setMinimumWidth(100);

    auto* logo = new QLabel(this);
    logo->setPixmap(icon.pixmap(64, 64));
    auto* column = new QVBoxLayout;
    column->addWidget(m_statusLabel);
    column->addWidget(m_progressBar);
    column->addWidget(m_button, 0, Qt::AlignRight);
    auto* row = new QHBoxLayout(this);
    row->addWidget(logo);
    row->addLayout(column);
    // 400 pixels wide and only as tall as the layout needs.
    resize(400, minimumSizeHint().height());

    connect(&m_commander, &Commander::updateExit, this, &UpdateDialog::updateExit);
    connect(&m_downloader, &Downloader::done, this, &UpdateDialog::downloadDone);
    // Cancel, Close, the window's close button and every reject() in this file all end in onClose.
    connect(this, &QDialog::rejected, this, &UpdateDialog::onClose);
}

UpdateDialog::~UpdateDialog()
{
    if (m_downloader.isDownloading())
        m_downloader.cancel();
}

void UpdateDialog::init()
{
    setStatus(tr("Initializing", "statusLabel"));
    setButton(tr("Cancel", "button"), &UpdateDialog::onCancel);
    m_progressBar->reset();
}

void UpdateDialog::serviceDone()
{
    const QList<AppcastUpdate> updates = Config::Instance()->updates();
    // With nothing kept there is nothing to offer, and no updateDone is emitted for this check.
    if (updates.isEmpty())
        return;
    m_update = updates.first();
    if (m_update.isSilentUpdate()) {
        Logging(LogInfo) << "Automatically accepting update";
        download();
        return;
    }
    UserNotification prompt;
    // updateView must run before exec: it fills the prompt from the same first update taken above.
    prompt.updateView();
    if (prompt.exec() == QDialog::Accepted) {
        prompt.hide();
        show();
        download();
    } else {
        Logging(LogInfo) << "Update not accepted by user";
        emit updateDone();
    }
}

void UpdateDialog::download()
{
    // Whatever an earlier attempt left, this download starts from the
    // Downloading state, and only its own reports move the bar: a download
    // that a closed dialog left running goes on beside this one.
    setStatus(tr("Downloading update...", "statusLabel"));
    setButton(tr("Cancel", "button"), &UpdateDialog::onCancel);
    // The range starts at the feed's declared size; downloadProgress ignores any report whose
    // total is smaller.
    m_progressBar->setRange(0, m_update.enclosure().getFileSize());
    m_progressBar->reset();
    // Dropping the earlier reply's progress connection keeps an older download that is still
    // running from moving the bar.
    disconnect(m_progress);
    QNetworkReply* reply = m_downloader.doDownload(QUrl(m_update.enclosure().getUrl(), QUrl::TolerantMode), m_update);
    m_progress = connect(reply, &QNetworkReply::downloadProgress, this, &UpdateDialog::downloadProgress);
}

void UpdateDialog::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // An unknown total (-1) or one below the feed's size never moves the bar.
    if (m_update.isSilentUpdate() || m_progressBar->maximum() > bytesTotal)
        return;
    // Example: with a feed size of 5000, a report of 2000 out of 6000 bytes sets the range to
    // 0..6000 and the value to 2000.
    m_progressBar->setRange(0, int(bytesTotal));
    m_progressBar->setValue(int(bytesReceived));
}

void UpdateDialog::downloadDone(AppcastUpdate, QNetworkReply::NetworkError error, QString errorString)
{
    const bool failed = error != QNetworkReply::NoError;
    if (failed)
        Logging(LogInfo) << "Download failed: " << errorString;
    // A silent update never waits for the user: failure rejects, which reaches onClose, and
    // success installs straight away.
    if (m_update.isSilentUpdate()) {
        if (failed)
            reject();
        else
            onInstall();
        return;
    }
    if (failed) {
        setButton(tr("Close", "button"), &QDialog::reject);
        setStatus(tr("Download failed", "statusLabel"));
    } else {
        setButton(tr("Install and Relaunch", "button"), &UpdateDialog::onInstall);
        setStatus(tr("Ready to Install", "statusLabel"));
    }
}

void UpdateDialog::onInstall()
{
    if (m_update.isSilentUpdate()) {
        // On success the installer now replaces this agent: nothing more to do.
        if (!m_commander.run(m_update))
            reject();
        return;
    }
    setStatus(tr("Installing...", "statusLabel"));
    // An empty range shows a busy indicator while the installer runs.
    m_progressBar->setRange(0, 0);
    m_button->setEnabled(false);
    if (m_commander.run(m_update))
        return;
    // Replaces whatever updateExit showed, so every failure ends here.
    setStatus(tr("Install failed!", "statusLabel"));
    setButton(tr("Close", "button"), &QDialog::reject);
    m_progressBar->reset();
}

void UpdateDialog::updateExit(int exitCode, QProcess::ExitStatus)
{
    // Silent updates show no result here.
    if (m_update.isSilentUpdate())
        return;
    if (exitCode != 0) {
        Logging(LogInfo) << m_update.getTitle() << "update failed - ErrorCode " << exitCode;
        setStatus(tr("Update failed with error %1", "statusLabel").arg(exitCode));
    } else {
        Logging(LogInfo) << m_update.getTitle() << "updated successfully!";
    }
    setButton(tr("Close", "button"), &QDialog::reject);
    adjustSize();
    show();
}

void UpdateDialog::onCancel()
{
    // reject() then reaches onClose, so cancelling also ends the attempt with updateDone.
    m_downloader.cancel();
    reject();
}

void UpdateDialog::onClose()
{
    Logging(LogInfo) << "onClose()";
    emit updateDone();
}

void UpdateDialog::setStatus(const QString& text)
{
    // The status text is wrapped in bold markup; with AutoText the label detects it as rich text.
    m_statusLabel->setText(QStringLiteral("<strong>") + text + QStringLiteral("</strong>"));
}

void UpdateDialog::setButton(const QString& text, void (UpdateDialog::*target)())
{
    m_button->setText(text);
    // Clears every connection from the button first, so only the new target receives clicks.
    QObject::disconnect(m_button, nullptr, nullptr, nullptr);
    connect(m_button, &QPushButton::clicked, this, target);
    m_button->setEnabled(true);
    m_button->show();
}
