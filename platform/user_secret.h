// The per-user key behind secrets that the programs store protected: the file
// $HOME/.config/tolbrin/secret.key, readable by its owner only, so only that account can open
// what was sealed with it.
#pragma once

#include <optional>
#include <string>

namespace tolbrin::platform {

// $HOME/.config/tolbrin/secret.key (the passwd entry's home when HOME is unset).
std::string UserSecretKeyPath();

// The key's bytes. When no key file exists yet, `fresh` becomes the key: the folders are
// created private (0700), the file with mode 0600, and it appears whole (written aside, then
// linked into place), so a second process never reads half a key; when another process created
// one meanwhile, that one wins. nullopt when the key can't be read or created (or is a link).
std::optional<std::string> LoadOrCreateUserSecretKey(const std::string& fresh);

}  // namespace tolbrin::platform
