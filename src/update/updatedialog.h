#pragma once

#include "appcast.h"
#include "commander.h"
#include "downloader.h"

#include <QDialog>
#include <QNetworkReply>

class QLabel;
class QProgressBar;
class QPushButton;

// Carries one update attempt from the kept update list to the installer:
// prompt (unless silent), download with progress, install. Every attempt that
// gives control back to the agent ends with updateDone().
class UpdateDialog : public QDialog
{
    Q_OBJECT

public:
    explicit UpdateDialog(QWidget* parent = nullptr);
    ~UpdateDialog() override;

    void init();
    void download();

signals:
    void updateDone();

public slots:
    // Offers the newest kept update.
    void serviceDone();
    void onCancel();
    void onClose();
    void onInstall();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadDone(VelHelper::AppcastUpdate update, QNetworkReply::NetworkError error, QString errorString);
    void updateExit(int exitCode, QProcess::ExitStatus exitStatus);

private:
    void setStatus(const QString& text);
    // Gives the button a new role: text, its clicks go to `target` only, and
    // it is enabled and shown.
    void setButton(const QString& text, void (UpdateDialog::*target)());

    VelHelper::Downloader m_downloader;
    VelHelper::AppcastUpdate m_update;
    VelHelper::Commander m_commander;
    QProgressBar* m_progressBar;
    QLabel* m_statusLabel;
    QPushButton* m_button;
    // The progress reports of the current download, the only ones shown.
    QMetaObject::Connection m_progress;
};
