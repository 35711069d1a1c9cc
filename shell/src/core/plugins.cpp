/*
 * Registers the plugin commands on the bridge. Each handler checks its JSON arguments with the
 * small readers below; a wrong type becomes the plain error text the page's invoke rejects with.
 * Valid calls go to the platform dialogs, the opener or the process hooks, and the answer goes
 * back through `done`, from the dialog's callback for the dialog commands. The save command chains
 * the save dialog, an overwrite question and a save grant for the asking document, so save_xlsx
 * can later write only to a path the user picked.
 */
#include "core/plugins.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <type_traits>

#include "common/text.h"
#include "core/save_grants.h"

namespace tovana::shell {

namespace {

using nlohmann::json;

constexpr std::string_view kDialogTitle = "Tovana Desktop";

// A missing or null "filters" gives no filters. Otherwise every entry needs a text "name" and an
// array "extensions" of texts, and one bad entry fails the whole list rather than being skipped.
Result<std::vector<platform::FileFilter>> read_filters(const json& options, std::string_view cmd) {
  std::vector<platform::FileFilter> out;
  if (!options.contains("filters") || options["filters"].is_null()) return out;
  const json& fs = options["filters"];
  if (!fs.is_array()) return errorf("Invalid filters for {}.", cmd);
  for (const json& f : fs) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array()) {
      return errorf("Invalid filters for {}.", cmd);
    }
    platform::FileFilter ff{f["name"], {}};
    for (const json& e : f["extensions"]) {
      if (!e.is_string()) return errorf("Invalid filters for {}.", cmd);
      ff.extensions.push_back(e);
    }
    out.push_back(std::move(ff));
  }
  return out;
}

// Missing and null both read as an empty string, so a caller cannot tell them from an explicit
// empty text. Any other non-string type is an error naming the key and the command.
Result<std::string> opt_string(const json& obj, const char* key, std::string_view cmd) {
  if (!obj.contains(key) || obj[key].is_null()) return std::string();
  if (!obj[key].is_string()) return errorf("Invalid {} for {}.", key, cmd);
  return obj[key].get<std::string>();
}

Result<bool> opt_bool(const json& obj, const char* key, std::string_view cmd) {
  if (!obj.contains(key) || obj[key].is_null()) return false;
  if (!obj[key].is_boolean()) return errorf("Invalid {} for {}.", key, cmd);
  return obj[key].get<bool>();
}

// Absent or null options act as an empty object, so the readers above see every key as missing.
Result<json> options_of(const json& args, std::string_view cmd) {
  if (!args.contains("options") || args["options"].is_null()) return json::object();
  if (!args["options"].is_object()) return errorf("Invalid options for {}.", cmd);
  return args["options"];
}

Result<std::string> required_text(const json& args, const char* key, std::string_view cmd) {
  if (!args.contains(key) || !args[key].is_string()) return errorf("Command {} needs the text {}.", cmd, key);
  return args[key].get<std::string>();
}

// The options object of the save and open dialogs; the open dialog's two flags too.
template <typename Request>
Status read_file_options(const json& args, std::string_view cmd, Request& req) {
  TOVANA_ASSIGN(json options, options_of(args, cmd));
  TOVANA_ASSIGN(req.filters, read_filters(options, cmd));
  TOVANA_ASSIGN(req.default_path, opt_string(options, "defaultPath", cmd));
  TOVANA_ASSIGN(req.title, opt_string(options, "title", cmd));
  if constexpr (std::is_same_v<Request, platform::OpenRequest>) {
    TOVANA_ASSIGN(req.multiple, opt_bool(options, "multiple", cmd));
    TOVANA_ASSIGN(req.directory, opt_bool(options, "directory", cmd));
  }
  return {};
}

// Asks before replacing an existing file; a "no" opens the dialog again with the name kept. The
// chosen path is granted to `document`, the one that asked; when another document took over while
// the dialog was open, nothing is granted and the answer is null.
void save_flow(platform::Dialogs& dialogs, platform::SaveRequest request, uint64_t document, PluginDone done) {
  // The request lives on the heap because both later callbacks need it: the overwrite question's
  // "no" branch rewrites its default path and hands it to a fresh round of the dialog.
  auto req = std::make_shared<platform::SaveRequest>(std::move(request));
  // A false grant means another document took over while the dialog was open, and the page then
  // gets null, as for a cancel.
  auto chosen = [document](PluginDone& done, const std::string& path) {
    done(grant_save_path(path, document) ? json(path) : json(nullptr));
  };
  dialogs.save(*req, [&dialogs, req, document, chosen,
                      done = std::move(done)](std::optional<platform::SaveChoice> choice) mutable {
    if (!choice) {
      done(json(nullptr));
      return;
    }
    // The chosen filter index picks the filter whose extension may be added. A negative or
    // out-of-range index falls back to the first filter, and with no filters the path stays as
    // typed.
    const platform::FileFilter* filter = nullptr;
    if (choice->filter >= 0 && static_cast<size_t>(choice->filter) < req->filters.size()) {
      filter = &req->filters[static_cast<size_t>(choice->filter)];
    } else if (!req->filters.empty()) {
      filter = &req->filters.front();
    }
    std::string path = with_filter_extension(choice->path, filter);
    std::error_code ec;
    // An error from exists counts as "not there", so the path is granted without asking.
    if (!std::filesystem::exists(path, ec)) {
      chosen(done, path);
      return;
    }
    const std::string name = std::filesystem::path(path).filename().string();
    dialogs.ask(std::string(kDialogTitle),
                fmt::format("A file named \u201c{}\u201d already exists. Do you want to replace it?", name),
                [&dialogs, req, path, document, chosen, done = std::move(done)](bool yes) mutable {
                  if (yes) {
                    chosen(done, path);
                    return;
                  }
                  // On "no" the dialog reopens at the refused path and `document` stays the
                  // original asker, so a takeover during any round still voids the grant.
                  req->default_path = path;
                  save_flow(dialogs, std::move(*req), document, std::move(done));
                });
  });
}

}  // namespace

std::string with_filter_extension(const std::string& path, const platform::FileFilter* filter) {
  // Example with extensions {"xlsx","xls"}: "/tmp/Book.XLSX" ends in ".xlsx" ignoring case and is
  // kept. "/tmp/report." loses its dot and becomes "/tmp/report.xlsx". "/tmp/.xlsx" has no
  // extension of its own, because the name must be longer than the suffix, and becomes
  // "/tmp/.xlsx.xlsx". A "*" or empty extension in the filter keeps any path.
  if (filter == nullptr || filter->extensions.empty()) return path;
  // The file name's extension: ".xlsx" alone is a name without one.
  const size_t slash = path.find_last_of('/');
  const std::string name = asciiLower(slash == std::string::npos ? path : path.substr(slash + 1));
  for (const auto& ext : filter->extensions) {
    if (ext == "*" || ext.empty()) return path;
    const std::string suffix = "." + asciiLower(ext);
    if (name.size() > suffix.size() && name.ends_with(suffix)) return path;
  }
  std::string base = path;
  if (!base.empty() && base.back() == '.') base.pop_back();
  return base + "." + filter->extensions.front();
}

void register_plugin_commands(PageBridge& bridge, PluginDeps d) {
  // One shared copy of the dependencies serves every handler. The bridge is captured by reference,
  // so it must outlive the handlers it holds.
  auto deps = std::make_shared<PluginDeps>(std::move(d));

  bridge.add_command("plugin:dialog|save", [deps, &bridge](const json& args, PluginDone done) {
    platform::SaveRequest req;
    Status s = read_file_options(args, "plugin:dialog|save", req);
    if (!s.ok()) return done(s.error());
    // The document number is read when the command runs, so the grant belongs to the document that
    // opened the dialog, not to whichever one is current when the user answers.
    save_flow(deps->dialogs, std::move(req), bridge.document(), std::move(done));
  });

  bridge.add_command("plugin:dialog|open", [deps](const json& args, PluginDone done) {
    platform::OpenRequest req;
    Status s = read_file_options(args, "plugin:dialog|open", req);
    if (!s.ok()) return done(s.error());
    const bool many = req.multiple;
    // No path means the dialog was cancelled and answers null. With "multiple" the page gets an
    // array, otherwise only the first path.
    deps->dialogs.open(req, [many, done = std::move(done)](std::vector<std::string> paths) {
      if (paths.empty()) return done(json(nullptr));
      if (many) return done(json(paths));
      done(json(paths.front()));
    });
  });

  bridge.add_command("plugin:dialog|message", [deps](const json& args, PluginDone done) {
    auto text = required_text(args, "message", "plugin:dialog|message");
    if (!text.ok()) return done(text.error());
    auto title = opt_string(args, "title", "plugin:dialog|message");
    // A title that is missing, empty or of the wrong type falls back to the program's name instead
    // of failing the call.
    deps->dialogs.message(title.ok() && !title->empty() ? *title : std::string(kDialogTitle), *text,
                          [done = std::move(done)]() { done(json(nullptr)); });
  });

  bridge.add_command("plugin:dialog|confirm", [deps](const json& args, PluginDone done) {
    auto text = required_text(args, "message", "plugin:dialog|confirm");
    if (!text.ok()) return done(text.error());
    auto title = opt_string(args, "title", "plugin:dialog|confirm");
    deps->dialogs.ask(title.ok() && !title->empty() ? *title : std::string(kDialogTitle), *text,
                      [done = std::move(done)](bool yes) { done(json(yes)); });
  });

  bridge.add_command("plugin:opener|open_url", [deps](const json& args, PluginDone done) {
    auto url = required_text(args, "url", "plugin:opener|open_url");
    if (!url.ok()) return done(url.error());
    // Any "with" program, even an empty text, is refused before the URL scope is checked.
    if (args.contains("with") && !args["with"].is_null()) {
      return done(Error("Tovana opens addresses only with the system's default program."));
    }
    if (!deps->permissions.url_allowed(*url)) {
      return done(Error("Tovana may open only web, e-mail and telephone addresses."));
    }
    Status s = deps->opener.open_url(*url);
    if (!s.ok()) return done(s.error());
    done(json(nullptr));
  });

  bridge.add_command("plugin:process|restart", [deps](const json&, PluginDone done) {
    Status s = deps->restart();  // returns only when the program could not be started again
    done(s.ok() ? PluginResult(json(nullptr)) : PluginResult(s.error()));
  });

  bridge.add_command("plugin:process|exit", [deps](const json& args, PluginDone done) {
    int code = 0;
    if (args.contains("code") && !args["code"].is_null()) {
      // A non-integer code such as 1.5 is refused rather than truncated.
      if (!args["code"].is_number_integer()) return done(Error("Invalid code for plugin:process|exit."));
      code = args["code"].get<int>();
    }
    // The page is answered before `exit` runs, since that hook ends the program.
    done(json(nullptr));
    deps->exit(code);
  });

  bridge.add_command("plugin:resources|close", [&bridge](const json& args, PluginDone done) {
    // The bound is checked on the 64-bit value first, so the narrowing get<uint32_t> below never
    // wraps a larger number onto another handle. Negative numbers fail is_number_unsigned.
    if (!args.contains("rid") || !args["rid"].is_number_unsigned() || args["rid"].get<uint64_t>() > UINT32_MAX) {
      return done(Error("Command plugin:resources|close needs the number rid."));
    }
    if (!bridge.resources().close(args["rid"].get<uint32_t>())) {
      return done(Error("The resource is not held (it may have been closed already)."));
    }
    done(json(nullptr));
  });

  bridge.add_command("plugin:window|inner_size", [deps](const json&, PluginDone done) {
    auto [w, h] = deps->inner_size();
    done(json{{"width", w}, {"height", h}});
  });
}

}  // namespace tovana::shell
