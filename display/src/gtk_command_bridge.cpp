#include "gtk_command_bridge.h"

#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "gtk_main_thread.h"

namespace orvek::display {
namespace {

std::string string_property(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

std::string reply_text(const CommandAnswer& a) {
  if (a) return R"({"ok":true,"value":)" + (a->empty() ? std::string("null") : *a) + "}";
  return R"({"ok":false,"error":)" +
         nlohmann::json(a.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const CommandAnswer& a) {
  JSCValue* v = jsc_value_new_from_json(ctx, reply_text(a).c_str());
  if (!v) v = jsc_value_new_from_json(ctx, R"({"ok":false,"error":"invalid command answer"})");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

gboolean on_command_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                            gpointer data) {
  CommandBridge& bridge = *static_cast<CommandBridge*>(data);
  JSCContext* ctx = jsc_value_get_context(msg);
  auto refuse = [&](const std::string& text) {
    send_reply(reply, ctx, std::unexpected(text));
    return TRUE;
  };
  if (!jsc_value_is_object(msg)) return refuse("invalid command message");
  const char* uri = bridge.view ? webkit_web_view_get_uri(bridge.view) : nullptr;
  if (!uri || !is_command_origin(uri)) return refuse("commands are not allowed for this page");
  if (!key_matches(string_property(msg, "key"), bridge.key)) return refuse("invalid invoke key");
  const std::string cmd = string_property(msg, "cmd");
  if (!is_granted_command(cmd)) return refuse(fmt::format("command {} not found", cmd));
  std::string args = "null";
  if (JSCValue* a = jsc_value_object_get_property(msg, "args")) {
    if (!jsc_value_is_undefined(a) && !jsc_value_is_null(a)) {
      char* j = jsc_value_to_json(a, 0);
      if (j) args = j;
      g_free(j);
    }
    g_object_unref(a);
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  // Dialogs and uploads block until they end; the command runs beside the event loop.
  std::thread([reply, ctx, cmd, args, deps = bridge.deps]() {
    std::optional<CommandAnswer> answer = dispatch_command(cmd, args == "null" ? "" : args, *deps);
    if (!answer) answer = std::unexpected(fmt::format("command {} not found", cmd));
    on_main([&]() {
      send_reply(reply, ctx, *answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }).detach();
  return TRUE;
}

}  // namespace

bool install_command_bridge(WebKitUserContentManager* ucm, CommandBridge& bridge) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandlerName,
                                                                              nullptr)) {
    return false;
  }
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_command_message), &bridge);
  static const char* kAllow[] = {"orvek://app/*", "http://127.0.0.1/display/*", "http://localhost/display/*",
                                 nullptr};
  const std::string script_text = bridge_script(bridge.key);
  WebKitUserScript* script =
      webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  return true;
}

}  // namespace orvek::display
