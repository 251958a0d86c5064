#pragma once
// The one UI password. While the password file does not exist, the
// installation's default password counts; once it exists, only the password
// whose SHA-256 digest (64 lowercase hexadecimal digits, nothing else) it
// holds. The file is read at every check, so every helper sees a saved
// password at once.
#include <filesystem>
#include <string>
#include <string_view>

namespace quorral {

class PasswordHelper {
public:
    // The password file and default password of the installation.
    PasswordHelper();
    PasswordHelper(std::filesystem::path passwordPath, std::string defaultPassword);

    // Whether `password` is the current password. Throws when the password
    // file exists but cannot be read. An empty default password accepts
    // nothing.
    bool isPasswordValid(std::string_view password) const;

    // The strength rule: at least 8 characters with a decimal digit (any
    // script), a letter a-z and a letter A-Z, no line feed except one at
    // the very end (which does not count).
    static bool isValidNewPassword(std::string_view password);

    // Makes `password` the current password (the caller checks its
    // strength). The file is replaced whole, with mode 0600, so a check
    // never sees a partial file. Throws when it cannot be written.
    void savePassword(std::string_view password) const;
    // Gives an existing password file mode 0600 (one an older version
    // wrote readable by everyone). Throws when the mode cannot be set.
    void restrictFile() const;
    // Makes the default password the current one, through the file.
    // Throws when the installation has none.
    void resetPassword() const;

    // SHA-256 of the UTF-8 bytes, as 64 lowercase hexadecimal digits.
    static std::string digest(std::string_view password);

    const std::filesystem::path passwordPath;
    const std::string defaultPassword;
};

}  // namespace quorral
