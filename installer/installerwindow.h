#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;

// The progress window of an interactive run: the application image, a status
// line and a progress bar, and at the end a "Done" button that closes it.
class InstallerWindow : public QDialog
{
    Q_OBJECT

public:
    explicit InstallerWindow(QWidget* parent);

    void bringToFront();

public slots:
    void updateProgress(qint64 current, qint64 total);
    void debugText(QString text);

private slots:
    void about();

private:
    QProgressBar* progressBar;
    QLabel* statusLabel;
};
