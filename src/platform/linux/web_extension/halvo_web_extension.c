/* The application's web-process extension: the page side of the "halvoNative" channel.
 *
 * The engine's own script message handlers tell the application neither which view nor which
 * frame a message came from. This module runs inside the web process and defines
 * window.webkit.messageHandlers.halvoNative.postMessage(value) in the page world of every frame,
 * before any of the frame's scripts run. Each post goes to the sending page's view as one user
 * message named "halvoNative" with the parameters (sbs): the value as JSON, whether the sending
 * frame is the main frame, and the frame's URL. The application decides what to trust.
 *
 * It is kept this small on purpose: the web process carries no sanitizer runtime, so this module
 * is built without one, and everything worth checking lives in the application.
 *
 * Initialisation data: (b), whether pages get the handler at all.
 */

#include <webkit2/webkit-web-extension.h>

#define HALVO_MESSAGE_NAME "halvoNative"

typedef struct {
  WebKitWebExtension *extension;
  guint64 page_id;
  WebKitFrame *frame;
} Sender;

static void sender_free(gpointer data) {
  Sender *sender = data;
  g_object_unref(sender->extension);
  g_object_unref(sender->frame);
  g_free(sender);
}

static void post_message(JSCValue *value, gpointer data) {
  Sender *sender = data;
  WebKitWebPage *page = webkit_web_extension_get_page(sender->extension, sender->page_id);
  if (page == NULL) return;
  char *json = value != NULL && !jsc_value_is_undefined(value) ? jsc_value_to_json(value, 0) : NULL;
  if (json == NULL && value != NULL) {
    /* A value JSON cannot hold; a BigInt or a cycle also left an exception behind. */
    jsc_context_clear_exception(jsc_value_get_context(value));
  }
  const char *uri = webkit_frame_get_uri(sender->frame);
  WebKitUserMessage *message =
      webkit_user_message_new(HALVO_MESSAGE_NAME, g_variant_new("(sbs)", json != NULL ? json : "null",
                                                                webkit_frame_is_main_frame(sender->frame),
                                                                uri != NULL ? uri : ""));
  webkit_web_page_send_message_to_view(page, message, NULL, NULL, NULL);
  g_free(json);
}

/* The object under `name` of `parent`, made when there is none. */
static JSCValue *object_member(JSCContext *context, JSCValue *parent, const char *name) {
  JSCValue *member = jsc_value_object_get_property(parent, name);
  if (member != NULL && jsc_value_is_object(member)) return member;
  g_clear_object(&member);
  member = jsc_value_new_object(context, NULL, NULL);
  jsc_value_object_set_property(parent, name, member);
  return member;
}

static void window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                  gpointer extension) {
  JSCContext *context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue *window = jsc_context_get_global_object(context);
  JSCValue *webkit = object_member(context, window, "webkit");
  JSCValue *handlers = object_member(context, webkit, "messageHandlers");

  Sender *sender = g_new0(Sender, 1);
  sender->extension = g_object_ref(extension);
  sender->page_id = webkit_web_page_get_id(page);
  sender->frame = g_object_ref(frame);
  JSCValue *post = jsc_value_new_function(context, "postMessage", G_CALLBACK(post_message), sender, sender_free,
                                          G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue *handler = jsc_value_new_object(context, NULL, NULL);
  jsc_value_object_set_property(handler, "postMessage", post);
  jsc_value_object_set_property(handlers, HALVO_MESSAGE_NAME, handler);

  g_object_unref(handler);
  g_object_unref(post);
  g_object_unref(handlers);
  g_object_unref(webkit);
  g_object_unref(window);
  g_object_unref(context);
}

G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension *extension,
                                                                    const GVariant *user_data) {
  gboolean enabled = TRUE;
  GVariant *data = (GVariant *)user_data;
  if (data != NULL && g_variant_is_of_type(data, G_VARIANT_TYPE("(b)"))) g_variant_get(data, "(b)", &enabled);
  if (!enabled) return;
  /* The default world is the page's own: the handler must be where the page's scripts look. */
  g_signal_connect_object(webkit_script_world_get_default(), "window-object-cleared",
                          G_CALLBACK(window_object_cleared), extension, 0);
}
