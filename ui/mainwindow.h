#pragma once

#include "cframelesswindow.h"
#include "folderrules.h"
#include "qinstlthread.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QDialog;
class QDir;

namespace Ui {
class MainWindow;
}

// The free bytes on the drive of `folder`, all ones when the query fails.
using FreeSpaceQuery = std::function<std::uint64_t(const std::wstring &folder)>;

// True when the install folder's drive has less than 10 MiB free as `freeBytes` counts
// them; a failed query never counts as low.
bool isDiskSpaceLow(const std::wstring &folder, const FreeSpaceQuery &freeBytes);

// The installer window: welcome, progress and finish pages over one install worker.
class MainWindow : public CFramelessWindow {
    Q_OBJECT

public:
    // The pages of the page stack (tabWidget), in the form's order.
    enum Page { WelcomePage, ProgressPage, FinishPage };
    Q_ENUM(Page)
    // The welcome page's two views (tabWidgetCustomInstl): the one-click install, and
    // the custom install with its folder field.
    enum WelcomeView { StandardView, CustomView };
    Q_ENUM(WelcomeView)

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    int showNotifyDialog(const QString &text);
    void writeAppNameFile();
    void printBuryAction();

    // Replaceable system services, so that tests need no real dialog, disk or process.
    using FolderPicker = std::function<QString(QWidget *parent, const QString &caption)>;
    using KillCommand = std::function<QStringList(const QString &imageName)>;
    void setFolderPicker(FolderPicker picker);
    void setFreeSpaceQuery(FreeSpaceQuery query);
    void setKillCommand(KillCommand command);
    // How long the window waits, real by default; tests shorten them.
    struct Delays {
        int autoLaunchMs; // from the finish page to the product's automatic start
        int endProductDeadlineMs; // for ending a running product
        int launchPauseMs; // from the product's start to the window's close
    };
    void setDelays(const Delays &delays);
    // The install worker, so that a test can hold a run at a known entry.
    QInstlThread *installWorker() { return &m_instlThread; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onDisplayProgress(int progress);
    void onErrorInstlNotify(QString message);
    void onInstlFinished();
    void onInstlFailed();
    void onBtnInstl_clicked();
    void on_btnUserAgreement_clicked();
    void on_btnPrivacyAgreement_clicked();
    void on_btnCheckCustomInstl_clicked();
    void on_btnCancel_clicked();
    void on_btnBrowse_clicked();
    void on_tabWidget_currentChanged(int index);
    void on_btnInstlingHelp_clicked();
    void on_btnInstlFinished_clicked();

private:
    // Where the window stands on being closed. The exit question waits in a nested event
    // loop, so the install may finish while it is open.
    enum class CloseState {
        Open,
        ExitAsked, // the exit question is open
        ExitAskedLaunchHeld, // and the install finished meanwhile: the answer decides the start
        Closing, // the close was accepted: nothing starts any more, no kill command runs
    };

    // Runs `dialog` as a prompt over the masked window and deletes it when answered.
    int runPrompt(std::unique_ptr<QDialog> dialog);
    // The exit question; true when the user leaves.
    bool askExit();
    void applyFocusRule();
    bool isProductRunning() const;
    bool endProduct();
    void runKillCommand(const QString &imageName);
    void scheduleLaunch();
    bool isClosing() const { return m_closeState == CloseState::Closing; }

    // The install request's checks, in order; each returns false when the request stops there.
    bool agreementAccepted();
    bool productEnded();
    bool folderAllowed(const QDir &dir);
    void refuseFolder(FolderRefusal refusal);
    std::shared_ptr<InstallFolder> readyFolder(const QDir &dir);
    void startInstall(const std::shared_ptr<InstallFolder> &folder);

    Ui::MainWindow *ui;
    QInstlThread m_instlThread;
    CloseState m_closeState = CloseState::Open;
    // Set while the install request's checks run: their prompts and the product's ending
    // wait in nested event loops, where a second click must not start a second request.
    bool m_requestRunning = false;
    FolderPicker m_folderPicker;
    FreeSpaceQuery m_freeSpaceQuery;
    KillCommand m_killCommand;
    Delays m_delays;
};
