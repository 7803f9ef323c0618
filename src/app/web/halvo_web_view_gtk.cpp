/*
 * Builds the GTK widget tree for the main window's content and keeps it in step with the
 * presenter's Appearance. create makes the presenter, handing it a buildWebView closure that holds
 * only a weak reference. It then builds the widgets, subscribes to appearance changes and shows
 * the current value. Mapping the root starts the presenter, which later asks for the web view.
 * Both buttons call reconnect. buildWebView adds the page to the content stack, and show selects
 * it only once the appearance is ready and the web view exists.
 */
#include "app/web/halvo_web_view_gtk.h"

#include <gdk/gdkx.h>

#include <string>
#include <utility>

#include "platform/linux/callback_boundary.h"
#include "platform/linux/spinner_gtk.h"

namespace halvo {

namespace {

// Stack child names shared by buildWidgets, buildWebView and show; the visible child is chosen by
// name, so a mismatch would leave the stack on its current page.
constexpr const char* kOpeningPage = "opening";
constexpr const char* kWebPage = "web";
constexpr const char* kReconnectLabelPage = "label";
constexpr const char* kReconnectProgressPage = "progress";

// The banner's tint: orange at 15 % over whatever the window's background is.
constexpr const char* kStyle =
    ".halvo-sign-in-banner { background-color: rgba(255, 149, 0, 0.15); }\n"
    ".halvo-offline-panel { background-color: @theme_bg_color; }\n";

// Each styled widget gets its own provider loaded with the whole sheet; only the class added here
// decides which rule applies. The provider is released once the style context has it.
void styleWith(GtkWidget* widget, const char* styleClass) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(context, styleClass);
  g_object_unref(provider);
}

// A label holding plain text: the page's and the engine's texts are never read as markup.
GtkWidget* plainLabel(std::string_view text) {
  // The view may not be null-terminated, so it is copied first; set_text rather than markup keeps
  // characters such as '<' or '&' literal.
  const std::string copy(text);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), copy.c_str());
  return label;
}

void setMargins(GtkWidget* widget, int margin) {
  gtk_widget_set_margin_top(widget, margin);
  gtk_widget_set_margin_bottom(widget, margin);
  gtk_widget_set_margin_start(widget, margin);
  gtk_widget_set_margin_end(widget, margin);
}

}  // namespace

std::shared_ptr<HalvoWebViewGtk> HalvoWebViewGtk::create(GlibExecutor& executor, Parts parts) {
  // Only the weak pointer is captured below, so the presenter's closure and the appearance
  // subscription do not keep this view alive.
  auto view = std::make_shared<HalvoWebViewGtk>(Passkey{}, executor, std::move(parts));
  std::weak_ptr<HalvoWebViewGtk> weak = view;
  view->presenter_ = HalvoWebView::make(
      executor, HalvoWebView::Collaborators{
                    .model = view->parts_.coordinator.model,
                    .api = view->parts_.api,
                    .resolveDeployment = view->parts_.resolveDeployment,
                    .buildWebView =
                        [weak]() {
                          // If the view is already gone, the presenter's request to build does
                          // nothing.
                          if (auto self = weak.lock()) self->buildWebView();
                        },
                });
  // Widgets must exist before show runs, since show writes to banner_, content_, offline_ and the
  // reconnect stack.
  view->buildWidgets();
  view->appearance_ = view->presenter_->appearance.subscribe([weak](const HalvoWebView::Appearance& appearance) {
    if (auto self = weak.lock()) self->show(appearance);
  });
  // Applies the presenter's present value at once, so the widgets match its state from the first
  // frame.
  view->show(*view->presenter_->appearance);
  return view;
}

HalvoWebViewGtk::HalvoWebViewGtk(Passkey, GlibExecutor& executor, Parts parts)
    : executor_(executor), parts_(std::move(parts)) {}

HalvoWebViewGtk::~HalvoWebViewGtk() {
  // Connections are dropped first, so no handler can reach this object while the widgets are torn
  // down.
  signals_.clear();
  if (parts_.bridge) parts_.bridge->bringWindowForward = nullptr;
  // root_ was sunk in buildWidgets; destroy detaches it from any parent and the unref releases
  // this object's own reference.
  gtk_widget_destroy(root_);
  g_object_unref(root_);
}

void HalvoWebViewGtk::buildWidgets() {
  root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Sinking the floating reference makes this object an owner of root_, which lets the destructor
  // unref it whether or not a window holds it.
  g_object_ref_sink(root_);

  // The sign-in banner.
  banner_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  styleWith(banner_, "halvo-sign-in-banner");
  GtkWidget* bannerText = plainLabel(HalvoWebView::kBannerText);
  gtk_label_set_line_wrap(GTK_LABEL(bannerText), TRUE);
  gtk_label_set_xalign(GTK_LABEL(bannerText), 0.0F);
  setMargins(bannerText, 10);
  signInButton_ = gtk_button_new_with_label(std::string(HalvoWebView::kSignInButton).c_str());
  setMargins(signInButton_, 10);
  gtk_box_pack_start(GTK_BOX(banner_), bannerText, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(banner_), signInButton_, FALSE, FALSE, 0);
  gtk_widget_show_all(banner_);
  // Children are shown now, but later show_all calls skip the banner, so only show() decides
  // whether it is visible; the offline panel below works the same way.
  gtk_widget_set_no_show_all(banner_, TRUE);
  gtk_box_pack_start(GTK_BOX(root_), banner_, FALSE, FALSE, 0);

  // The content: the opening indicator, later the web view.
  GtkWidget* overlay = gtk_overlay_new();
  // The content stack starts with only the opening page; the web page is added when buildWebView
  // runs.
  content_ = gtk_stack_new();
  opening_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(opening_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(opening_, GTK_ALIGN_CENTER);
  // Both spinners spin only while they are mapped: once the web view is shown, the opening page
  // stays in the stack unmapped, and so does the reconnect button's progress page behind its label.
  gtk_box_pack_start(GTK_BOX(opening_), spinnerWhileMapped(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(opening_), plainLabel(HalvoWebView::kOpeningText), FALSE, FALSE, 0);
  gtk_stack_add_named(GTK_STACK(content_), opening_, kOpeningPage);
  gtk_container_add(GTK_CONTAINER(overlay), content_);

  // The offline panel, over the content.
  offline_ = gtk_event_box_new();
  styleWith(offline_, "halvo-offline-panel");
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  setMargins(column, 32);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  GtkWidget* symbol = gtk_image_new_from_icon_name("network-wireless-offline-symbolic", GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(symbol), 40);
  gtk_style_context_add_class(gtk_widget_get_style_context(symbol), "dim-label");
  GtkWidget* headline = plainLabel(HalvoWebView::kOfflineHeadline);
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(bold, pango_attr_scale_new(1.2));
  gtk_label_set_attributes(GTK_LABEL(headline), bold);
  pango_attr_list_unref(bold);
  offlineMessage_ = plainLabel("");
  gtk_label_set_line_wrap(GTK_LABEL(offlineMessage_), TRUE);
  gtk_label_set_justify(GTK_LABEL(offlineMessage_), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(offlineMessage_), 50);
  gtk_style_context_add_class(gtk_widget_get_style_context(offlineMessage_), "dim-label");
  reconnectButton_ = gtk_button_new();
  gtk_widget_set_halign(reconnectButton_, GTK_ALIGN_CENTER);
  reconnectStack_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(reconnectStack_), plainLabel(HalvoWebView::kReconnectButton), kReconnectLabelPage);
  gtk_stack_add_named(GTK_STACK(reconnectStack_), spinnerWhileMapped(), kReconnectProgressPage);
  gtk_container_add(GTK_CONTAINER(reconnectButton_), reconnectStack_);
  gtk_box_pack_start(GTK_BOX(column), symbol, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), headline, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), offlineMessage_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), reconnectButton_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(offline_), column);
  gtk_widget_show_all(offline_);
  gtk_widget_set_no_show_all(offline_, TRUE);
  // The overlay draws the offline panel above the stack, so while visible it covers the page or
  // the opening indicator.
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), offline_);

  gtk_box_pack_start(GTK_BOX(root_), overlay, TRUE, TRUE, 0);
  gtk_widget_show_all(root_);

  // The raw pointer is handed to GTK as user data, and stays valid only while signals_ holds the
  // connections the destructor clears first.
  gpointer self = this;
  // Map can fire again after an unmap; presenter start ignores calls after the first.
  signals_.push_back(SignalConnection::connect(root_, "map", &onMap, self));
  signals_.push_back(SignalConnection::connect(signInButton_, "clicked", &onSignIn, self));
  signals_.push_back(SignalConnection::connect(reconnectButton_, "clicked", &onReconnect, self));
}

void HalvoWebViewGtk::show(const HalvoWebView::Appearance& appearance) {
  gtk_widget_set_visible(banner_, appearance.showsBanner ? TRUE : FALSE);
  // Both conditions are needed: before buildWebView there is no "web" child, so ready alone would
  // select a missing page; the opening page stays instead.
  gtk_stack_set_visible_child_name(GTK_STACK(content_), appearance.ready && webView_ ? kWebPage : kOpeningPage);
  if (appearance.offlineMessage) {
    gtk_label_set_text(GTK_LABEL(offlineMessage_), appearance.offlineMessage->c_str());
    // While a load runs, the button shows its spinner page and is made insensitive so it cannot be
    // pressed twice.
    gtk_stack_set_visible_child_name(GTK_STACK(reconnectStack_),
                                     appearance.offlineLoading ? kReconnectProgressPage : kReconnectLabelPage);
    gtk_widget_set_sensitive(reconnectButton_, appearance.offlineLoading ? FALSE : TRUE);
    gtk_widget_show(offline_);
  } else {
    gtk_widget_hide(offline_);
  }
}

void HalvoWebViewGtk::buildWebView() {
  // Building happens once; a repeated request keeps the first web view and coordinator.
  if (webView_) return;
  // Read once so the window setting, the injected script and the session link all follow the same
  // answer.
  const bool bridged = HalvoBridge::isEnabled();
  webView_ = parts_.factory->createWebView();
  // Pages open windows without a user gesture only with native integration on.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(webView_->webView()),
                                                                bridged ? TRUE : FALSE);
  if (bridged) {
    const std::string source(HalvoBridge::script());
    // The bridge script runs in the top frame only, once each document has been parsed.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(webView_->userContentManager(), script);
    webkit_user_script_unref(script);
  }

  // The coordinator gets a copy of the shared collaborators with the bridge set to this view's
  // bridge.
  Coordinator::Collaborators collaborators = parts_.coordinator;
  collaborators.bridge = parts_.bridge;
  coordinator_ = Coordinator::make(executor_, std::move(collaborators));
  coordinator_->attach(webView_);
  if (parts_.bridge) {
    std::weak_ptr<HalvoWebViewGtk> weak = weak_from_this();
    // The bridge can ask to raise the window; the weak capture makes the request a no-op after
    // this view is gone.
    parts_.bridge->bringWindowForward = [weak]() {
      if (auto self = weak.lock()) self->bringWindowForward();
    };
  }
  if (bridged && parts_.attachSessionLink) parts_.attachSessionLink(webView_);
  if (parts_.didBuildWebView) parts_.didBuildWebView(webView_);

  // The page is added under kWebPage; show switches to it on a later appearance that is ready.
  gtk_stack_add_named(GTK_STACK(content_), webView_->widget(), kWebPage);
  gtk_widget_show(webView_->widget());
}

void HalvoWebViewGtk::bringWindowForward() const {
  GtkWidget* toplevel = gtk_widget_get_toplevel(root_);
  // Until root_ sits in a window, its toplevel is not a GtkWindow and there is nothing to raise.
  if (!GTK_IS_WINDOW(toplevel)) return;
  GtkWindow* window = GTK_WINDOW(toplevel);
  gtk_window_deiconify(window);
  GdkWindow* surface = gtk_widget_get_window(toplevel);
  // Window managers refuse to raise a window for a request without a time; under X11 the
  // server's own time stands for "now".
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(surface));
  } else {
    gtk_window_present(window);
  }
}

// The static trampolines recover the instance from the user data and forward to the presenter;
// sign-in and reconnect both reload the current web origin.
void HalvoWebViewGtk::onMap(GtkWidget*, gpointer data) {
  auto* self = static_cast<HalvoWebViewGtk*>(data);
  runAtCallbackBoundary("The main web view's map signal", [self]() { self->presenter_->start(); });
}

void HalvoWebViewGtk::onSignIn(GtkButton*, gpointer data) {
  auto* self = static_cast<HalvoWebViewGtk*>(data);
  runAtCallbackBoundary("The sign-in button", [self]() { self->presenter_->reconnect(); });
}

void HalvoWebViewGtk::onReconnect(GtkButton*, gpointer data) {
  auto* self = static_cast<HalvoWebViewGtk*>(data);
  runAtCallbackBoundary("The reconnect button", [self]() { self->presenter_->reconnect(); });
}

}  // namespace halvo
