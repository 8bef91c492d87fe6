#pragma once

#include <QDialog>

class Ui_UserNotification;

// The question put to the user before a non-silent update is downloaded:
// release notes and "Skip This Version", "Remind Me Later", "Install Update".
// exec() accepts only on "Install Update".
class UserNotification : public QDialog
{
    Q_OBJECT

public:
    explicit UserNotification(QWidget* parent = nullptr);
    ~UserNotification() override;

    // Fills the prompt from the newest kept update and shows it; the kept
    // list must not be empty.
    void updateView();

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void ignoreUpdate();

private:
    Ui_UserNotification* ui;
    // The version this prompt offers. A check that runs while the prompt is
    // open may replace or empty the kept list, so skipping reads it from here.
    QString m_shownVersion;
};
