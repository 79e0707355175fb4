#include "gtk_dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <string_view>

#include "gtk_main_thread.h"

namespace orvek::display {
namespace {

// GTK 3 file patterns are case-sensitive: "*.[jJ][pP][gG]".
std::string any_case_pattern(std::string_view ext) {
  std::string p = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += g_ascii_tolower(c);
      p += g_ascii_toupper(c);
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

}  // namespace

std::vector<std::string> GtkDialogs::open(const DialogRequest& req) {
  struct Pending {
    std::promise<std::vector<std::string>> done;
    GtkFileChooserNative* dialog = nullptr;
  };
  auto pending = std::make_shared<Pending>();
  auto fut = pending->done.get_future();
  on_main([&req, pending]() {
    const bool media = req.kind == DialogKind::media;
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(media ? "Выберите файл" : "Выберите файл .attraction", nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (!d) {
      pending->done.set_value({});
      return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, media ? "Медиа" : "Аттракцион");
    static const char* kMedia[] = {"jpg", "jpeg", "png", "gif", "webp", "mp4", "webm", "mov", "m4v"};
    if (media) {
      for (const char* e : kMedia) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
    } else {
      gtk_file_filter_add_pattern(filter, any_case_pattern("attraction").c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_select_multiple(chooser, req.multiple);
    // A folder that cannot be opened is ignored and the dialog opens where it chooses.
    if (req.start_dir) (void)gtk_file_chooser_set_current_folder(chooser, req.start_dir->c_str());
    pending->dialog = d;
    auto* holder = new std::shared_ptr<Pending>(pending);
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
          auto& pend = *static_cast<std::shared_ptr<Pending>*>(p);
          std::vector<std::string> out;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* f = files; f; f = f->next) {
              out.emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
          }
          pend->done.set_value(std::move(out));
          g_object_unref(dialog);
        }),
        holder, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  return fut.get();
}

}  // namespace orvek::display
