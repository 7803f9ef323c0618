#include "platform/linux/keyfile_user_defaults.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <system_error>

#include "platform/folders.h"
#include "platform/linux/glib_ptr.h"

namespace halvo {

struct KeyFileUserDefaults::Keys {
  Keys() : file(g_key_file_new()) {}
  ~Keys() { g_key_file_free(file); }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  GKeyFile* file;
};

namespace {

const std::string kGroupName(KeyFileUserDefaults::kGroup);

// Makes the folder that holds `file` private to this user: its parent (the configuration folder)
// is created when missing, the folder itself only as a private directory of ours.
bool prepareFolder(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  const std::filesystem::path config = folder.parent_path();
  if (g_mkdir_with_parents(config.c_str(), 0700) != 0) return false;
  return privateSubdirectory(config, folder.filename().native()).has_value();
}

}  // namespace

KeyFileUserDefaults::KeyFileUserDefaults(std::optional<std::filesystem::path> file)
    : file_(std::move(file)), keys_(std::make_unique<Keys>()) {
  if (!file_) return;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(*file_, error);
  if (error || size > kMaxFileBytes) return;
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file_->c_str(), &contents, &length, nullptr)) return;
  const GCharPtr owned(contents);
  // A key file is UTF-8 throughout; GKeyFile itself would keep a line that is not and only
  // refuse to read its value.
  if (length > kMaxFileBytes || !g_utf8_validate(contents, static_cast<gssize>(length), nullptr)) return;
  GError* failure = nullptr;
  if (!g_key_file_load_from_data(keys_->file, contents, length, G_KEY_FILE_NONE, &failure)) {
    const GErrorPtr ignored(failure);
    // A damaged file may have been read in part; none of it is trusted.
    keys_ = std::make_unique<Keys>();
  }
}

KeyFileUserDefaults::~KeyFileUserDefaults() = default;

std::optional<std::string> KeyFileUserDefaults::string(std::string_view key) const {
  const std::string name(key);
  GError* failure = nullptr;
  GCharPtr value(g_key_file_get_string(keys_->file, kGroupName.c_str(), name.c_str(), &failure));
  GErrorPtr owned(failure);
  if (!value) return std::nullopt;
  return std::string(value.get());
}

void KeyFileUserDefaults::setString(std::string_view key, std::string_view value) {
  const std::string name(key);
  const std::string text(value);
  g_key_file_set_string(keys_->file, kGroupName.c_str(), name.c_str(), text.c_str());
  save();
}

void KeyFileUserDefaults::remove(std::string_view key) {
  const std::string name(key);
  GError* failure = nullptr;
  const bool removed = g_key_file_remove_key(keys_->file, kGroupName.c_str(), name.c_str(), &failure);
  GErrorPtr owned(failure);
  if (removed) save();
}

void KeyFileUserDefaults::save() {
  if (!file_) return;
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(keys_->file, &length, nullptr));
  GError* failure = nullptr;
  lastWriteSucceeded_ = data && prepareFolder(*file_) &&
                        g_file_set_contents_full(file_->c_str(), data.get(), static_cast<gssize>(length),
                                                 G_FILE_SET_CONTENTS_CONSISTENT, 0600, &failure);
  GErrorPtr owned(failure);
}

}  // namespace halvo
