#pragma once

#include "cframelesswindow.h"
#include "qinstlthread.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QDialog;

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
    void startCarousel();
    void refreshCarouselState();
    void onDisplayProgress(int progress);
    void onErrorInstlNotify(QString message);
    void onInstlFinished();
    void onPostReport();
    void onInstlFailed();
    void onBtnInstl_clicked();
    void on_btnUserAgreement_clicked();
    void on_btnPrivacyAgreement_clicked();
    void on_btnChildrenAdreement_clicked();
    void on_btnCheckCustomInstl_clicked();
    void on_btnCancel_clicked();
    void on_btnBrowse_clicked();
    void on_tabWidget_currentChanged(int index);
    void on_btnInstlingHelp_clicked();
    void on_btnInstlFinished_clicked();

private:
    // Runs `dialog` as a prompt over the masked window and deletes it when answered.
    int runPrompt(std::unique_ptr<QDialog> dialog);
    void applyFocusRule();
    bool isProductRunning() const;
    bool endProduct();
    void runKillCommand(const QString &imageName);
    void scheduleLaunch();

    Ui::MainWindow *ui;
    QInstlThread m_instlThread;
    bool buryAction = false;
    bool closing = false;
    // Set while a request waits for the product to end; the window keeps processing
    // events then, so a second click must not start a second request.
    bool m_requestRunning = false;
    bool m_exitQuestionOpen = false;
    // The install finished while the exit question was open; a "stay" answer starts
    // the automatic launch then.
    bool m_launchHeld = false;
    bool m_exitLogged = false;
    FolderPicker m_folderPicker;
    FreeSpaceQuery m_freeSpaceQuery;
    KillCommand m_killCommand;
    Delays m_delays;
};
