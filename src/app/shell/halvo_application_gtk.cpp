#include "app/shell/halvo_application_gtk.h"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/calls/halvo_call_windows.h"
#include "app/calls/halvo_call_windows_gtk.h"
#include "app/calls/halvo_incoming_call_panel_gtk.h"
#include "app/app_runtime.h"
#include "app/presence/halvo_activity_monitor.h"
#include "app/native/native_keychain.h"
#include "app/shell/application_focus.h"
#include "app/shell/application_focus_gtk.h"
#include "app/shell/halvo_application.h"
#include "app/shell/halvo_app_delegate.h"
#include "app/halvo_main_window_gtk.h"
#include "app/shell/settings_window.h"
#include "app/shell/settings_window_gtk.h"
#include "app/shell/permission_alert_gtk.h"
#include "app/web/coordinator.h"
#include "app/web/halvo_bridge.h"
#include "app/web/halvo_deployment_probe.h"
#include "app/web/halvo_downloads.h"
#include "app/web/halvo_web_view_gtk.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/feed_updater_backend.h"
#include "platform/linux/callback_boundary.h"
#include "platform/linux/desktop_activity_sources.h"
#include "platform/linux/gdbus_launcher_badge.h"
#include "platform/linux/gdbus_notification_center.h"
#include "platform/linux/gdbus_push_inbox.h"
#include "platform/linux/gio_process_launcher.h"
#include "platform/linux/gio_url_launcher.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_logger.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/glib_signal.h"
#include "platform/linux/keyfile_user_defaults.h"
#include "platform/linux/notification_consent_prompt_gtk.h"
#include "platform/linux/pixbuf_picture_decoder.h"
#include "platform/linux/pixbuf_thumbnailer.h"
#include "platform/linux/save_panel_gtk.h"
#include "platform/linux/secret_keychain.h"
#include "platform/linux/session_display_activity.h"
#include "platform/linux/soup_transport.h"
#include "platform/linux/update_dialog_gtk.h"
#include "platform/linux/web_page_prompts_gtk.h"
#include "platform/linux/web_view_factory_gtk.h"
#include "platform/linux/webkit_downloads_gtk.h"
#include "platform/linux/x11_display_activity_gtk.h"
#include "platform/notification_service_host.h"
#include "platform/platform_error.h"
#include "platform/process_activity.h"
#include "platform/push_layer.h"
#include "platform/user_defaults.h"
#include "shared/halvo_origins.h"
#include "shared/installation_renewal_client.h"
#include "shared/installation_renewal_store.h"
#include "shared/notification_preview.h"
#include "shared/notification_preview_context.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace halvo {

namespace {

constexpr const char* kDefaultApplicationId = "com.vantrel.Halvo";
constexpr const char* kApplicationName = "Vantrel Halvo";
constexpr const char* kLogCategory = "Notifications";
// The desktop entry the launcher's unread badge belongs to.
constexpr const char* kDesktopFile = "com.vantrel.Halvo.desktop";
// After quitting, posted work (the presence leave, transfers closing) gets this many loop
// iterations to start before the program ends; it needs a handful.
constexpr int kMaxDrainIterations = 200;
// The presence leave's request goes out only once the page has run its script, which takes
// longer than the loop's first idle moment; the end waits for it at most this long.
constexpr guint kLeaveWaitMilliseconds = 2000;

// The page-opened call window for the main web view's policy: the child gets the coordinator's
// child policy and the main web view as its opener, once the content has built them.
class CallWindowsForContent final : public CallWindowHost {
 public:
  CallWindowsForContent(std::shared_ptr<HalvoCallWindows> windows, std::function<std::shared_ptr<HalvoWebViewGtk>()> content)
      : windows_(std::move(windows)), content_(std::move(content)) {}

  std::shared_ptr<WebView> openPanel(const std::function<std::shared_ptr<WebView>()>& openChild) override {
    const std::shared_ptr<HalvoWebViewGtk> content = content_();
    if (!content || !content->coordinator() || !content->webView()) return nullptr;
    return windows_->openPanel(openChild, content->coordinator()->childDecider(), content->webView());
  }
  std::shared_ptr<WebView> child() const override { return windows_->child(); }
  bool isIncoming() const override { return windows_->isIncoming(); }
  void tearDown() override { windows_->tearDown(); }

 private:
  std::shared_ptr<HalvoCallWindows> windows_;
  std::function<std::shared_ptr<HalvoWebViewGtk>()> content_;
};

// Everything the running application holds besides the runtime: the platform parts made for it,
// its windows and its delegate. One exists in the first instance, made at start-up.
struct Shell {
  GtkApplication* application = nullptr;
  std::shared_ptr<const Environment> environment;
  std::shared_ptr<AppRuntime> runtime;
  std::shared_ptr<HalvoAppDelegate> delegate;
  std::unique_ptr<HalvoApplication> scene;
  std::shared_ptr<SoftwareUpdates> updates;
  std::unique_ptr<ApplicationFocus> focus;
  std::unique_ptr<WindowFocusChanges> windowFocus;
  std::unique_ptr<GDBusPushInbox> inbox;
  std::shared_ptr<WebKitWebViewFactory> webViews;
  std::shared_ptr<HalvoBridge> bridge;
  std::shared_ptr<HalvoWebViewGtk> content;
  std::shared_ptr<HalvoDownloads> downloads;
  std::unique_ptr<WebKitDownloadSource> downloadSource;
  std::shared_ptr<HalvoCallWindows> callWindows;
  std::shared_ptr<HalvoMainWindowGtk> mainWindow;
  // The main window's "destroy": a window destroyed from outside ends the application.
  SignalConnection mainWindowDestroyed;
  std::unique_ptr<SettingsWindowGtk> settings;
  std::unique_ptr<PermissionAlertGtk> permissionAlert;
  Subscription canCheck;
  std::vector<guint> unixSignals;
  std::string activationToken;
  bool contentShown = false;
  bool quitting = false;
};

// The executor and the keyring are made before the shared renewal client, which keeps its
// transport (on this executor) and its store (on this keyring) until static destruction.
GlibExecutor& mainExecutor() {
  static GlibExecutor executor;
  return executor;
}

const std::shared_ptr<SecretKeychain>& keyring() {
  static const std::shared_ptr<SecretKeychain> keychain = std::make_shared<SecretKeychain>();
  return keychain;
}

Shell& shell() {
  static Shell* made = new Shell();
  return *made;
}

void logWarning(const char* message) {
  g_log_structured(HALVO_REVERSE_DOMAIN, G_LOG_LEVEL_WARNING, "MESSAGE", "%s", message);
}

// De-iconify, then raise with the X server's time so that the window manager treats it as the
// user's own request.
void presentMainWindow(const std::weak_ptr<HalvoMainWindowGtk>& weak) {
  const auto main = weak.lock();
  if (!main || main->window() == nullptr) return;
  GtkWindow* window = main->window();
  gtk_window_deiconify(window);
  // A notification tap's activation token lets the window manager give the focus.
  if (std::string token = std::exchange(shell().activationToken, std::string()); !token.empty()) {
    gtk_window_set_startup_id(window, token.c_str());
  }
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
      surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
    time = gdk_x11_get_server_time(surface);
  }
#endif
  gtk_window_present_with_time(window, time);
}

// The quit sequence, whichever way quitting was asked for.
void quit() {
  Shell& state = shell();
  if (state.quitting) return;
  state.quitting = true;
  if (state.delegate) state.delegate->applicationShouldTerminate();
  g_application_quit(G_APPLICATION(state.application));
}

gboolean onTerminationSignal(gpointer) {
  runAtCallbackBoundary("A termination signal", []() { quit(); });
  return G_SOURCE_CONTINUE;
}

// Only another X client destroys the main window while the application runs (its close button
// hides it): without its window the application cannot be shown again, so it quits as Quit does.
void onMainWindowDestroyed(GtkWidget*, gpointer) {
  runAtCallbackBoundary("The main window's destruction", []() { quit(); });
}

// The main window's content is shown for the first time: the web application loads and the
// launch's update check runs.
void showContentOnce() {
  Shell& state = shell();
  if (state.contentShown) return;
  state.contentShown = true;
  // The content settles the deployment and loads the web application once it is first shown.
  state.updates->checkOnLaunch();
}

void showMainWindow() {
  Shell& state = shell();
  state.delegate->applicationShouldHandleReopen(state.mainWindow && state.mainWindow->isVisible());
  showContentOnce();
}

// The native sign-out the sign-out page waits for; false once the link is gone.
Task<bool> signOutThrough(std::weak_ptr<SessionLink> weak) {
  const auto link = weak.lock();
  if (!link) co_return false;
  Task<bool> signOut = link->signOut();
  co_return co_await std::move(signOut);
}

void adoptDownload(const std::weak_ptr<HalvoDownloads>& weak, std::shared_ptr<Download> download) {
  if (const auto downloads = weak.lock()) downloads->begin(std::move(download));
}

// The downloads of the main web view, saved through the save panel, and the one call window a
// page of the web application may open.
void buildDownloadsAndCallWindows() {
  Shell& state = shell();
  std::weak_ptr<NativeAPI> api = state.runtime->api;
  state.downloads = HalvoDownloads::make(
      [api]() -> std::optional<HalvoIdentity> {
        const auto native = api.lock();
        return native ? native->observedIdentity.get() : std::nullopt;
      },
      std::make_shared<GtkSavePanelPresenter>());
  state.callWindows = HalvoCallWindows::make(mainExecutor(), std::make_shared<GtkCallPanelHost>());
}

// The main web view exists: its downloads reach the save panel from now on.
void mainWebViewBuilt(const std::shared_ptr<WebKitWebViewAdapter>& view) {
  Shell& state = shell();
  std::weak_ptr<HalvoDownloads> downloads = state.downloads;
  state.downloadSource = std::make_unique<WebKitDownloadSource>(
      state.webViews->context(), view,
      [downloads](std::shared_ptr<Download> download) { adoptDownload(downloads, std::move(download)); });
}

GtkWindow* mainGtkWindow() {
  const auto& main = shell().mainWindow;
  return main ? main->window() : nullptr;
}

void buildMainWebView() {
  Shell& state = shell();
  const Bundle bundle = Bundle::main();
  std::optional<WebKitWebViewFactory::Options> options =
      WebKitWebViewFactory::applicationOptions(*state.environment, bundle);
  if (!options) {
    logWarning("The web application's data folders are not available; the main window stays empty.");
    return;
  }
  const bool integration = HalvoBridge::isEnabled();
  options->pageMessages = integration;
  options->pagesOpenWindows = integration;
  state.webViews = std::make_shared<WebKitWebViewFactory>(mainExecutor(), std::move(*options));
  buildDownloadsAndCallWindows();

  const std::shared_ptr<AppRuntime>& runtime = state.runtime;
  std::weak_ptr<PushCoordinator> push = runtime->push;
  std::weak_ptr<SessionLink> link = runtime->link;
  std::weak_ptr<HalvoIncomingCalls> calls = runtime->incomingCalls;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(state.application));
  state.bridge = std::make_shared<HalvoBridge>(HalvoBridge::Collaborators{
      .badge = bus != nullptr ? std::make_shared<GDBusLauncherBadge>(bus, kDesktopFile) : nullptr,
      .postLocalAlert =
          [push](std::string title, std::string body, std::optional<NativeOpenTarget> target) {
            if (const auto live = push.lock()) live->postLocalAlert(std::move(title), std::move(body), std::move(target));
          },
      .notificationPolicyDidChange =
          [link]() {
            if (const auto live = link.lock()) live->notificationPolicyDidChange();
          },
  });

  std::shared_ptr<NativeAPI> api = runtime->api;
  HalvoDeploymentProbe::Probe probe = HalvoDeploymentProbe::defaultProbe(runtime->platform().native.transportFactory);
  std::weak_ptr<HalvoDownloads> downloads = state.downloads;
  std::weak_ptr<HalvoCallWindows> callWindows = state.callWindows;
  state.content = HalvoWebViewGtk::create(
      mainExecutor(),
      HalvoWebViewGtk::Parts{
          .factory = state.webViews,
          .bridge = state.bridge,
          .coordinator =
              Coordinator::Collaborators{
                  .model = runtime->web,
                  .callWindows = std::make_shared<CallWindowsForContent>(
                      state.callWindows, []() { return shell().content; }),
                  .urlLauncher = std::make_shared<GioUrlLauncher>(mainExecutor()),
                  .prompts = std::make_shared<GtkWebPagePrompts>(&mainGtkWindow),
                  .isDownloadable = &HalvoDownloads::isDownloadable,
                  .cancelDownloads =
                      [downloads]() {
                        if (const auto live = downloads.lock()) live->cancelAll();
                      },
                  .navigationDidStart =
                      [link]() {
                        if (const auto live = link.lock()) live->navigationDidStart();
                      },
                  .pageDidFinish =
                      [link]() {
                        if (const auto live = link.lock()) live->pageDidFinish();
                      },
                  .signOut = [link]() { return signOutThrough(link); },
                  .hasRingingCall =
                      [calls]() {
                        const auto live = calls.lock();
                        return live && live->current().has_value();
                      },
                  .stopIncomingCalls =
                      [calls]() {
                        if (const auto live = calls.lock()) live->stop();
                      },
              },
          .api = api,
          .resolveDeployment = [api, probe]() { return HalvoDeploymentProbe::resolveDeployment(api, probe); },
          // The web sign-in reaches the native session through the view's page and cookie store.
          .attachSessionLink =
              [link](const std::shared_ptr<WebKitWebViewAdapter>& view) {
                if (const auto live = link.lock()) live->attach(view);
              },
          .didBuildWebView = &mainWebViewBuilt,
      });
  // The coordinator hands the model its closures for the downloads and the incoming call window;
  // until the view is built they reach the same parts here.
  runtime->web->clearExports = [downloads]() {
    if (const auto live = downloads.lock()) live->cancelAll();
  };
  runtime->web->closeIncomingDisplay = [callWindows]() {
    if (const auto live = callWindows.lock()) live->closeIncomingDisplay();
  };
  state.mainWindow->setContent(state.content->widget());
  gtk_widget_show(state.content->widget());
}

void showSettings() {
  Shell& state = shell();
  if (!state.settings) {
    state.settings = std::make_unique<SettingsWindowGtk>(
        state.application, mainExecutor(), SettingsWindow::make(state.runtime, state.updates),
        state.runtime->previewSettings, mainGtkWindow());
  }
  state.settings->present();
}

void onQuitAction(GSimpleAction*, GVariant*, gpointer) {
  runAtCallbackBoundary("The quit command", []() { quit(); });
}
void onReloadAction(GSimpleAction*, GVariant*, gpointer) {
  runAtCallbackBoundary("The reload command", []() { shell().scene->reloadHalvo(); });
}
void onSettingsAction(GSimpleAction*, GVariant*, gpointer) {
  runAtCallbackBoundary("The settings command", []() { showSettings(); });
}
void onCheckForUpdatesAction(GSimpleAction*, GVariant*, gpointer) {
  runAtCallbackBoundary("The update command", []() {
    const auto& updates = shell().updates;
    if (updates->enabled() && updates->canCheck().get()) updates->checkForUpdates();
  });
}

// The commands, their accelerators and the application menu.
void installCommands(GtkApplication* application) {
  const GActionEntry entries[] = {
      {"quit", &onQuitAction, nullptr, nullptr, nullptr, {}},
      {"reload", &onReloadAction, nullptr, nullptr, nullptr, {}},
      {"preferences", &onSettingsAction, nullptr, nullptr, nullptr, {}},
      {"check-for-updates", &onCheckForUpdatesAction, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application), entries, G_N_ELEMENTS(entries), nullptr);

  const char* quitKeys[] = {"<Control>q", nullptr};
  const char* reloadKeys[] = {"<Control>r", nullptr};
  const char* settingsKeys[] = {"<Control>comma", nullptr};
  gtk_application_set_accels_for_action(application, "app.quit", quitKeys);
  gtk_application_set_accels_for_action(application, "app.reload", reloadKeys);
  gtk_application_set_accels_for_action(application, "app.preferences", settingsKeys);

  // "Check for Updates…" can be chosen only while a check can start.
  GAction* check = g_action_map_lookup_action(G_ACTION_MAP(application), "check-for-updates");
  const auto& updates = shell().updates;
  g_simple_action_set_enabled(G_SIMPLE_ACTION(check), updates->canCheck().get() ? TRUE : FALSE);
  shell().canCheck = updates->canCheck().subscribe([check](const bool& value) {
    g_simple_action_set_enabled(G_SIMPLE_ACTION(check), value ? TRUE : FALSE);
  });

  GMenu* menu = g_menu_new();
  GMenu* about = g_menu_new();
  g_menu_append(about, std::string(HalvoApplication::kCheckForUpdates).c_str(), "app.check-for-updates");
  g_menu_append(about, "Settings…", "app.preferences");
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(about));
  GMenu* view = g_menu_new();
  g_menu_append(view, std::string(HalvoApplication::kReloadHalvo).c_str(), "app.reload");
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(view));
  GMenu* ending = g_menu_new();
  g_menu_append(ending, "Quit", "app.quit");
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(ending));
  gtk_application_set_app_menu(application, G_MENU_MODEL(menu));
  g_object_unref(about);
  g_object_unref(view);
  g_object_unref(ending);
  g_object_unref(menu);
}

// The platform's parts, chosen here for the program.
AppRuntime::Platform productionPlatform(GtkApplication* application, const Bundle& bundle,
                                        const std::shared_ptr<const Environment>& environment) {
  GlibExecutor& executor = mainExecutor();
  const std::shared_ptr<SecretKeychain>& keychain = keyring();
  const std::string applicationId = bundle.identifier().value_or(kDefaultApplicationId);
  const auto transports = std::make_shared<SoupTransportFactory>(executor);
  InstallationRenewalClient::installShared(InstallationRenewalStore::makeDefault(*keychain), transports);

  std::shared_ptr<UserDefaults> defaults =
      std::make_shared<KeyFileUserDefaults>(userDefaultsFile(*environment, applicationId));
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application));
  const auto prompt = std::make_shared<GtkNotificationConsentPrompt>([]() -> GtkWindow* {
    const auto& main = shell().mainWindow;
    return main ? main->window() : nullptr;
  });
  const auto notifications = GDBusNotificationCenter::make(
      executor, bus, GDBusNotificationCenter::Configuration{applicationId, kApplicationName}, defaults, prompt);
  const NativeKeychain nativeItems = NativeKeychain::forBundle(keychain, bundle);
  const auto serviceHost = std::make_shared<const NotificationServiceHost>(
      executor, std::make_shared<GioProcessLauncher>(executor), NotificationServiceHost::programIn(bundle.path()),
      NotificationServiceHost::Timings{});
  const auto pushLayer = PushLayer::make(
      executor, PushLayer::Collaborators{keychain, PushLayer::tokenItem(nativeItems.service()), notifications,
                                         serviceHost});
  // The inbox on the session bus exists only with native integration on.
  if (HalvoBridge::isEnabled(*environment) && bus != nullptr) {
    try {
      shell().inbox = std::make_unique<GDBusPushInbox>(executor, bus, pushLayer);
    } catch (const PlatformError&) {
      logWarning("The push inbox could not be put on the session bus; remote notifications will not arrive.");
    }
  }

  AppRuntime::Platform platform;
  platform.native = NativeAPI::Collaborators{
      .keychain = keychain,
      .bundleIdentifier = bundle.identifier(),
      .previewContext = NotificationPreviewContext::Store::Configuration::fromBundle(bundle),
      .transportFactory = transports,
  };
  // Local alerts show the server's preview from the stored preview context, with its image
  // made into a thumbnail in the application's own private folder.
  PreviewImageFolder imageFolder = [environment, applicationId]() {
    return NotificationPreview::Image::programFolder(*environment, applicationId);
  };
  platform.push = PushCoordinator::Platform{
      .notificationCenter = notifications,
      .remoteNotifications = pushLayer,
      .userDefaults = defaults,
      .log = std::make_shared<GLibLogger>(HALVO_REVERSE_DOMAIN, kLogCategory),
      .isApplicationActive = []() { return shell().focus && shell().focus->isActive(); },
      .previews = PushCoordinator::Previews::stored(
          std::make_shared<const NotificationPreviewContext::Store>(
              keychain, NotificationPreviewContext::Store::Configuration::fromBundle(bundle), executor.clock()),
          InstallationRenewalClient::shared(), transports, std::make_shared<PixbufThumbnailer>(executor.context()),
          std::move(imageFolder), executor.clock()),
      .clearLauncherBadge =
          []() {
            if (shell().bridge) shell().bridge->clearBadge();
          },
  };
  platform.device = PushCoordinator::Device::current(nativeItems, bundle);
  platform.link = SessionLink::Configuration::fromBundle(bundle);
  platform.panelHost = std::make_shared<GtkIncomingCallPanelHost>();
  platform.calls = HalvoIncomingCalls::Collaborators{ProcessActivity::inert(),
                                                     std::make_shared<PixbufPictureDecoder>(executor.context())};
  platform.activitySources = DesktopActivitySources::make(
      executor, SessionDisplayActivity::make(executor, SessionDisplayActivity::isWaylandSession(*environment),
                                             std::make_shared<X11DisplayActivity>(), bus,
                                             std::make_shared<GLibLogger>(HALVO_REVERSE_DOMAIN, kLogCategory)));
  platform.powerEvents = DesktopActivitySources::make(executor, nullptr);
  platform.environment = environment;
  platform.presentMainWindow = []() { presentMainWindow(shell().mainWindow); };
  platform.keepActivationToken = [](const std::string& token) { shell().activationToken = token; };
  return platform;
}

// The process's updater: over the update feed the bundle names while updates are on for this
// build, and over a backend that never can check otherwise.
std::shared_ptr<HalvoUpdater> makeUpdater(const Bundle& bundle) {
  const bool enabled = HalvoUpdater::updatesEnabled(bundle);
  const AppRuntime::Platform& platform = shell().runtime->platform();
  HalvoUpdater::installShared([enabled, bundle, transports = platform.native.transportFactory,
                               defaults = platform.push.userDefaults]() {
    return HalvoUpdater::make(enabled, HalvoUpdater::backendFor(enabled, [&]() -> std::shared_ptr<UpdaterBackend> {
      std::optional<FeedUpdaterBackend::Configuration> config = FeedUpdaterBackend::Configuration::from(bundle);
      if (!config) return nullptr;
      return FeedUpdaterBackend::make(
          mainExecutor(), std::move(*config),
          FeedUpdaterBackend::Collaborators{
              .transports = transports,
              .presenter = std::make_shared<UpdateDialogPresenter>([]() -> GtkWindow* {
                const auto& main = shell().mainWindow;
                return main ? main->window() : nullptr;
              }),
              .automaticChecks = FeedUpdaterBackend::AutomaticChecksSetting::keptIn(defaults),
          });
    }));
  });
  return HalvoUpdater::shared();
}

void onStartup(GtkApplication* application, gpointer) {
  runAtCallbackBoundary("The application's start-up", [application]() {
    Shell& state = shell();
    state.application = application;
    state.environment = std::make_shared<ProcessEnvironment>();
    const Bundle bundle = Bundle::main();

    // The whole object graph, once per process.
    state.runtime = AppRuntime::make(mainExecutor(), productionPlatform(application, bundle, state.environment));
    AppRuntime::installShared(state.runtime);
    state.delegate = HalvoAppDelegate::make(state.runtime);
    state.scene = std::make_unique<HalvoApplication>(state.runtime);
    state.updates = std::make_shared<UpdaterSoftwareUpdates>(makeUpdater(bundle));

    state.focus = std::make_unique<ApplicationFocus>(
        // Every window of the process counts, the application's own and the dialogs and panels
        // that are not, so that focus moving to the consent prompt, say, is no loss of it; the
        // panel host answers exactly that.
        mainExecutor(), [panels = state.runtime->platform().panelHost]() { return panels->applicationIsActive(); },
        []() { shell().delegate->applicationDidBecomeActive(); });
    state.windowFocus = std::make_unique<WindowFocusChanges>([]() {
      if (shell().focus) shell().focus->focusChanged();
    });

#ifdef GDK_WINDOWING_X11
    // Another X client may destroy one of the application's windows at any moment. GDK learns of
    // it only when it reads the window's DestroyNotify, and what it sends that window until then (a
    // spinner's next frame, the cursor for the pointer that left it, a property changed as the
    // focus left it) fails, with errors GDK ends the program for when no trap of its own covers
    // them. This trap, never popped, covers every request; the traps GDK takes around requests of
    // its own still get their errors, since an error goes to the innermost trap.
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display)) {
      gdk_x11_display_error_trap_push(display);
    }
#endif

    installCommands(application);
    state.mainWindow = HalvoMainWindowGtk::create(application, state.runtime->mainWindow);
    state.mainWindowDestroyed =
        SignalConnection::connect(state.mainWindow->window(), "destroy", &onMainWindowDestroyed, nullptr);
    buildMainWebView();

    state.permissionAlert = std::make_unique<PermissionAlertGtk>(mainExecutor(), state.runtime->push, []() -> GtkWindow* {
      const auto& main = shell().mainWindow;
      return main ? main->window() : nullptr;
    });

    state.unixSignals.push_back(g_unix_signal_add(SIGTERM, &onTerminationSignal, nullptr));
    state.unixSignals.push_back(g_unix_signal_add(SIGINT, &onTerminationSignal, nullptr));

    // The launch steps run once start-up has finished, on the loop.
    mainExecutor().post([]() { shell().delegate->applicationDidFinishLaunching(); });
  });
}

void onActivate(GtkApplication*, gpointer) {
  runAtCallbackBoundary("The application's activation", []() { showMainWindow(); });
}

void onOpen(GtkApplication*, GFile** files, gint count, const gchar*, gpointer) {
  // Each link is read as the text it was given as: the parser decides on that text exactly.
  std::vector<std::string> links;
  for (gint i = 0; i < count; ++i) {
    const GCharPtr uri(g_file_get_uri(files[i]));
    if (uri) links.emplace_back(uri.get());
  }
  runAtCallbackBoundary("The application's deep links", [&links]() {
    Shell& state = shell();
    // A launch that only carries links still shows the application's window.
    if (!state.contentShown) showMainWindow();
    for (const std::string& link : links) state.scene->openDeepLink(link);
  });
}

// Runs the loop until the presence leaves sent at quit have ended, or the wait's bound passed.
void waitForPresenceLeaves() {
  const std::shared_ptr<AppRuntime>& runtime = shell().runtime;
  if (!runtime || !runtime->activity) return;
  const std::shared_ptr<HalvoPresencePublisher>& publisher = runtime->activity->publisher();
  if (publisher->leavesInFlight() == 0) return;
  GMainContext* context = mainExecutor().context();
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(kLeaveWaitMilliseconds) * 1000;
  // Wakes the blocking iteration at the deadline should nothing else come.
  GSource* bound = g_timeout_source_new(kLeaveWaitMilliseconds);
  g_source_set_callback(bound, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(bound, context);
  while (publisher->leavesInFlight() > 0 && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
  g_source_destroy(bound);
  g_source_unref(bound);
}

void onShutdown(GtkApplication*, gpointer) {
  runAtCallbackBoundary("The application's shutdown", []() {
    Shell& state = shell();
    // Work posted by the quit sequence (the presence leave among it) starts before the end.
    for (int i = 0; i < kMaxDrainIterations && g_main_context_iteration(mainExecutor().context(), FALSE); ++i) {
    }
    waitForPresenceLeaves();
    for (const guint source : state.unixSignals) g_source_remove(source);
    state.unixSignals.clear();
    state.permissionAlert.reset();
    state.canCheck.reset();
    state.settings.reset();
    state.inbox.reset();
    state.windowFocus.reset();
    state.focus.reset();
  });
}

}  // namespace

int runHalvoApplication(int argc, char** argv) {
  const auto environment = std::make_shared<ProcessEnvironment>();
  const Bundle bundle = Bundle::main();
  HalvoOrigins::configure(environment, bundle);
  // Made before anything that lives until static destruction can depend on them.
  mainExecutor();
  keyring();

  const std::string applicationId = bundle.identifier().value_or(kDefaultApplicationId);
  // X11 first, XWayland in a Wayland session: a native Wayland window can neither stay above the
  // others, stick to every workspace nor place itself, which the floating panels need. Without an
  // X server GTK goes on to Wayland. A backend the user names in GDK_BACKEND is left to GTK.
  if (environment->get("GDK_BACKEND").value_or("").empty()) gdk_set_allowed_backends("x11,wayland");
  g_set_application_name(kApplicationName);
  GtkApplication* application = gtk_application_new(applicationId.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(application, "startup", G_CALLBACK(&onStartup), nullptr);
  g_signal_connect(application, "activate", G_CALLBACK(&onActivate), nullptr);
  g_signal_connect(application, "open", G_CALLBACK(&onOpen), nullptr);
  g_signal_connect(application, "shutdown", G_CALLBACK(&onShutdown), nullptr);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}

}  // namespace halvo
