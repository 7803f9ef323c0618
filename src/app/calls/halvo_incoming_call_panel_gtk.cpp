/*
 * Builds the GTK 3 window for an incoming-call panel as one vertical column: a circular avatar
 * with initials laid over it, the caller's name and a subtitle, a row with Dismiss and Open
 * buttons, and a small dim hint. The window object keeps its own reference to the toplevel, so the
 * pointer stays usable until the destructor or an outside destroy releases it. Each signal
 * connection is stored so the destructor can cut them all before destroying the widgets. Clicks
 * and close requests are passed to the Actions callbacks given by the host. showPicture replaces
 * the initials with an RGBA pixbuf, which the draw handler scales into the circle.
 */
#include "app/calls/halvo_incoming_call_panel_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/calls/floating_panel_gtk.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/glib_signal.h"

namespace halvo {
namespace {

constexpr int kAvatarSide = 64;
constexpr int kCardPadding = 24;
constexpr int kCardSpacing = 16;
constexpr int kTextSpacing = 6;
constexpr int kButtonSpacing = 16;
// Size of the initials in points; pango_attr_size_new takes Pango units, so the value is
// multiplied by PANGO_SCALE where it is used.
constexpr int kInitialsPoints = 23;

// The accent of the avatar circle and the initials.
constexpr double kCyan[3] = {0.196, 0.678, 0.902};
// Alpha of the filled circle drawn when there is no picture; the initials use the same color at
// full opacity.
constexpr double kCircleOpacity = 0.18;

// Applied to both buttons at application priority, so it wins over the theme.
constexpr const char* kButtonStyle = "button { min-height: 30px; padding: 4px 16px; }";
// Added as a second provider on top of kButtonStyle, so the open button keeps the shared sizing
// and gains the green colors; background-image is cleared because CSS draws an image over
// background-color.
constexpr const char* kOpenButtonStyle =
    "button { background-image: none; background-color: #2ea44f; border-color: #22863a; color: #ffffff; }";

// A list of Pango attributes for a label, so that its look never depends on reading its text as
// markup.
class Attributes {
 public:
  // Owns one reference to the list; copying is deleted so the list is unreffed exactly once.
  Attributes() : list_(pango_attr_list_new()) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { pango_attr_list_unref(list_); }

  // The list takes ownership of the attribute; returning *this lets calls chain.
  Attributes& add(PangoAttribute* attribute) {
    pango_attr_list_insert(list_, attribute);
    return *this;
  }
  // The label takes its own reference to the list, so a temporary Attributes can die right after
  // this call.
  void applyTo(GtkWidget* label) const { gtk_label_set_attributes(GTK_LABEL(label), list_); }

 private:
  PangoAttrList* list_;
};

// Markup and mnemonics are turned off before the text is set, so a caller name such as "<b>_x" is
// shown literally.
GtkWidget* plainLabel(const std::string& text, const char* name) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
  gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_name(label, name);
  return label;
}

// The provider is attached to this widget's style context only; the context keeps its own
// reference, so the local pointer may drop it on return.
void addStyle(GtkWidget* widget, const char* css) {
  const auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWidget* button(std::string_view title, const char* name) {
  // The view is copied into a std::string because GTK needs a NUL-terminated string.
  GtkWidget* widget = gtk_button_new_with_label(std::string(title).c_str());
  gtk_button_set_use_underline(GTK_BUTTON(widget), FALSE);
  gtk_widget_set_name(widget, name);
  addStyle(widget, kButtonStyle);
  return widget;
}

class GtkIncomingCallPanelWindow final : public IncomingCallPanelWindow {
 public:
  GtkIncomingCallPanelWindow(const HalvoIncomingCallCard& card, IncomingCallPanelHost::Actions actions)
      : actions_(std::move(actions)) {
    // The extra reference keeps window_ pointing at a live object after GTK destroys the window,
    // until onDestroy or the destructor releases it.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref(window_);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(HalvoIncomingCallPanel::kTitle).c_str());
    makeFloatingPanel(GTK_WINDOW(window_));
    // A ringing call must not take the keyboard from whatever the user is typing into.
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    // Both handlers get this object as user data, so they must be cut before the object goes away.
    connect(window_, "delete-event", &GtkIncomingCallPanelWindow::onDelete);
    connect(window_, "destroy", &GtkIncomingCallPanelWindow::onDestroy);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kCardSpacing);
    gtk_widget_set_margin_start(column, kCardPadding);
    gtk_widget_set_margin_end(column, kCardPadding);
    gtk_widget_set_margin_top(column, kCardPadding);
    gtk_widget_set_margin_bottom(column, kCardPadding);
    // The margins add kCardPadding on each side, so a column of kWidth−48 by kHeight−48 brings the
    // window to the panel's full size.
    gtk_widget_set_size_request(column, HalvoIncomingCallPanel::kWidth - 2 * kCardPadding,
                                HalvoIncomingCallPanel::kHeight - 2 * kCardPadding);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), column);

    gtk_box_pack_start(GTK_BOX(column), avatar(card), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), texts(card), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), buttons(), FALSE, FALSE, 0);

    GtkWidget* hint = plainLabel(std::string(HalvoIncomingCallCard::kDeviceHint), "device-hint");
    gtk_label_set_line_wrap(GTK_LABEL(hint), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(hint), GTK_STYLE_CLASS_DIM_LABEL);
    // The temporary list dies at the end of this statement, after the label has taken its
    // reference.
    Attributes().add(pango_attr_scale_new(PANGO_SCALE_SMALL)).applyTo(hint);
    gtk_box_pack_start(GTK_BOX(column), hint, FALSE, FALSE, 0);
  }

  ~GtkIncomingCallPanelWindow() override {
    // No handler may run for this object once it is going.
    connections_.clear();
    // window_ is null here only if onDestroy already released it.
    if (window_ == nullptr) return;
    // This destroy sends "destroy", which reaches no handler because the connections were cleared
    // above; the unref then drops the reference taken in the constructor.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  GtkIncomingCallPanelWindow(const GtkIncomingCallPanelWindow&) = delete;
  GtkIncomingCallPanelWindow& operator=(const GtkIncomingCallPanelWindow&) = delete;

  void moveTo(PanelPoint point) override {
    if (window_ == nullptr) return;
    // North-west gravity makes the point the window's top-left corner.
    gtk_window_set_gravity(GTK_WINDOW(window_), GDK_GRAVITY_NORTH_WEST);
    gtk_window_move(GTK_WINDOW(window_), point.x, point.y);
  }

  void orderFront() override {
    if (window_ == nullptr) return;
    gtk_widget_show_all(window_);
    // show_all also shows the initials label, so it is hidden again when a picture is already
    // present.
    if (picture_) gtk_widget_hide(initials_);
  }

  void requestAttention() override {
    if (window_ != nullptr) gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
  }
  void cancelAttention() override {
    if (window_ != nullptr) gtk_window_set_urgency_hint(GTK_WINDOW(window_), FALSE);
  }

  void showPicture(const Picture& picture) override {
    if (window_ == nullptr) return;
    const auto rowBytes = static_cast<gsize>(picture.width) * 4;
    // The buffer must hold exactly 4 bytes per pixel with no row padding: a 48×48 picture needs
    // 9216 bytes. Any other picture is ignored and the initials stay.
    if (picture.width <= 0 || picture.height <= 0 || picture.rgba.size() != rowBytes * static_cast<gsize>(picture.height)) {
      return;
    }
    // g_bytes_new copies the pixels, so the caller's buffer may go away; the pixbuf keeps its own
    // reference to the bytes.
    GBytesPtr bytes(g_bytes_new(picture.rgba.data(), picture.rgba.size()));
    picture_ = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, picture.width, picture.height, static_cast<int>(rowBytes)));
    gtk_widget_hide(initials_);
    // Queues a redraw so onDrawAvatar paints the new picture.
    gtk_widget_queue_draw(avatar_);
  }

 private:
  template <class Handler>
  void connect(GtkWidget* widget, const char* signal, Handler handler) {
    // Stored so that clearing connections_ disconnects every handler at once.
    connections_.push_back(SignalConnection::connect(widget, signal, handler, this));
  }

  GtkWidget* avatar(const HalvoIncomingCallCard& card) {
    avatar_ = gtk_drawing_area_new();
    gtk_widget_set_name(avatar_, "avatar");
    gtk_widget_set_size_request(avatar_, kAvatarSide, kAvatarSide);
    connect(avatar_, "draw", &GtkIncomingCallPanelWindow::onDrawAvatar);

    initials_ = plainLabel(card.initials, "initials");
    Attributes()
        .add(pango_attr_size_new(kInitialsPoints * PANGO_SCALE))
        .add(pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD))
        .add(pango_attr_foreground_new(static_cast<guint16>(kCyan[0] * 65535), static_cast<guint16>(kCyan[1] * 65535),
                                       static_cast<guint16>(kCyan[2] * 65535)))
        .applyTo(initials_);

    // The label sits on the drawing area; pass-through sends input to the area underneath.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_widget_set_halign(overlay, GTK_ALIGN_CENTER);
    gtk_container_add(GTK_CONTAINER(overlay), avatar_);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), initials_);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), initials_, TRUE);
    return overlay;
  }

  static GtkWidget* texts(const HalvoIncomingCallCard& card) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, kTextSpacing);
    GtkWidget* name = plainLabel(card.callerName, "caller-name");
    gtk_label_set_line_wrap(GTK_LABEL(name), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(name), PANGO_WRAP_WORD_CHAR);
    // Two lines at most, wrapped at words or characters; the line limit takes effect together with
    // the ellipsis set next.
    gtk_label_set_lines(GTK_LABEL(name), 2);
    gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(name), 28);
    Attributes().add(pango_attr_scale_new(PANGO_SCALE_X_LARGE)).add(pango_attr_weight_new(PANGO_WEIGHT_BOLD)).applyTo(name);
    gtk_box_pack_start(GTK_BOX(box), name, FALSE, FALSE, 0);

    GtkWidget* subtitle = plainLabel(std::string(HalvoIncomingCallCard::kSubtitle), "subtitle");
    gtk_style_context_add_class(gtk_widget_get_style_context(subtitle), GTK_STYLE_CLASS_DIM_LABEL);
    gtk_box_pack_start(GTK_BOX(box), subtitle, FALSE, FALSE, 0);
    return box;
  }

  GtkWidget* buttons() {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kButtonSpacing);
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    dismissButton_ = button(HalvoIncomingCallCard::kDismissTitle, "dismiss");
    connect(dismissButton_, "clicked", &GtkIncomingCallPanelWindow::onDismissClicked);
    openButton_ = button(HalvoIncomingCallCard::kOpenTitle, "open-call");
    // The suggested-action class and the explicit green style are both applied to the open button.
    gtk_style_context_add_class(gtk_widget_get_style_context(openButton_), GTK_STYLE_CLASS_SUGGESTED_ACTION);
    addStyle(openButton_, kOpenButtonStyle);
    connect(openButton_, "clicked", &GtkIncomingCallPanelWindow::onOpenClicked);
    gtk_box_pack_start(GTK_BOX(row), dismissButton_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), openButton_, FALSE, FALSE, 0);
    return row;
  }

  // Each action may close this panel, and with it this object: the handlers copy the action and
  // touch nothing of the object after calling it.
  static void onDismissClicked(GtkButton*, gpointer data) {
    const auto action = static_cast<GtkIncomingCallPanelWindow*>(data)->actions_.dismiss;
    if (action) action();
  }

  static void onOpenClicked(GtkButton*, gpointer data) {
    const auto action = static_cast<GtkIncomingCallPanelWindow*>(data)->actions_.open;
    if (action) action();
  }

  // The window manager's close request (the title bar's close button). GTK would destroy the
  // window on its own if let; the panel's owner closes it instead, or it is only hidden here.
  static gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer data) {
    const auto shouldClose = static_cast<GtkIncomingCallPanelWindow*>(data)->actions_.shouldClose;
    if (!shouldClose || shouldClose()) gtk_widget_hide(window);
    // Returning TRUE stops GTK's default handler, so the window is at most hidden here, never
    // destroyed.
    return TRUE;
  }

  // Another X client destroyed the window, and GTK the panel's widgets with it: they are forgotten,
  // and the call is answered as the title bar's close button answers it. The handler touches
  // nothing of this object after asking.
  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkIncomingCallPanelWindow*>(data);
    // Releases the constructor's reference and nulls window_, so the destructor and the other
    // methods skip the window from now on.
    g_object_unref(std::exchange(self->window_, nullptr));
    // The child widgets died with the window, so their pointers are cleared too.
    self->avatar_ = nullptr;
    self->initials_ = nullptr;
    self->dismissButton_ = nullptr;
    self->openButton_ = nullptr;
    const auto shouldClose = self->actions_.shouldClose;
    if (shouldClose) shouldClose();
  }

  static gboolean onDrawAvatar(GtkWidget*, cairo_t* cairo, gpointer data) {
    const auto* self = static_cast<GtkIncomingCallPanelWindow*>(data);
    const double side = kAvatarSide;
    // Everything painted below is clipped to the circle inscribed in the square avatar.
    cairo_arc(cairo, side / 2, side / 2, side / 2, 0, 2 * G_PI);
    cairo_clip(cairo);
    if (self->picture_) {
      // Scaled to fill the circle, keeping its aspect ratio; the overflow is clipped.
      const double width = gdk_pixbuf_get_width(self->picture_.get());
      const double height = gdk_pixbuf_get_height(self->picture_.get());
      // The larger ratio fills the circle: a 128×64 picture gets scale max(0.5, 1) = 1 and is
      // shifted by (64−128)/2 = −32, so its middle shows.
      const double scale = std::max(side / width, side / height);
      cairo_translate(cairo, (side - width * scale) / 2, (side - height * scale) / 2);
      cairo_scale(cairo, scale, scale);
      gdk_cairo_set_source_pixbuf(cairo, self->picture_.get(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cairo), CAIRO_FILTER_GOOD);
    } else {
      cairo_set_source_rgba(cairo, kCyan[0], kCyan[1], kCyan[2], kCircleOpacity);
    }
    cairo_paint(cairo);
    // FALSE lets any other draw handlers on the area run too.
    return FALSE;
  }

  IncomingCallPanelHost::Actions actions_;
  std::vector<SignalConnection> connections_;
  GtkWidget* window_ = nullptr;
  GtkWidget* avatar_ = nullptr;
  GtkWidget* initials_ = nullptr;
  GtkWidget* dismissButton_ = nullptr;
  GtkWidget* openButton_ = nullptr;
  // Empty until showPicture accepts a picture; the draw handler and orderFront check it.
  GObjectPtr<GdkPixbuf> picture_;
};

}  // namespace

std::unique_ptr<IncomingCallPanelWindow> GtkIncomingCallPanelHost::makePanel(const HalvoIncomingCallCard& card,
                                                                             Actions actions) {
  // Each call builds a new window that stays hidden until orderFront shows it.
  return std::make_unique<GtkIncomingCallPanelWindow>(card, std::move(actions));
}

// The screen, pointer and activity queries are forwarded to the desktop helpers.
std::vector<PanelScreen> GtkIncomingCallPanelHost::screens() const { return desktopScreens(); }

std::optional<std::size_t> GtkIncomingCallPanelHost::mainScreen() const { return desktopMainScreen(); }

std::optional<PanelPoint> GtkIncomingCallPanelHost::pointer() const { return desktopPointer(); }

bool GtkIncomingCallPanelHost::applicationIsActive() const { return halvo::applicationIsActive(); }

}  // namespace halvo
