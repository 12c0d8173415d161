// The errors of the end-to-end keys beside the shared `FormatError` and `JsonTypeError`.
#pragma once

#include <QString>
#include <stdexcept>

namespace pelmar {

// The crypto library itself failed (no random bytes, a key it refuses).
class E2eeCryptoError : public std::runtime_error {
  public:
    explicit E2eeCryptoError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// AES-GCM refused the data: wrong key, or altered cipher text, nonce, tag or associated data.
class E2eeAuthenticationError : public std::runtime_error {
  public:
    E2eeAuthenticationError() : std::runtime_error("E2EE authentication failed.") {}
};

// A state the application itself reports; its text reads "Bad state: " and the message.
class E2eeStateError : public std::runtime_error {
  public:
    explicit E2eeStateError(const QString& message)
        : std::runtime_error(("Bad state: " + message).toStdString()), m_message(message) {}
    const QString& message() const { return m_message; }

  private:
    QString m_message;
};

}  // namespace pelmar
