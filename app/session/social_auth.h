// Signing in with Google or Apple in the system browser.
//
// The adapter starts a flow at the server with a PKCE challenge (S256) and opens the provider's
// page; the coordinator then asks the server every 2 seconds whether the person finished there,
// for at most 5 minutes. When the provider's address already belongs to an account with a
// password, the server wants that password first: the attempt is kept and linked after the next
// password sign-in.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "api/account.h"
#include "api/api_records.h"

namespace pelmar {

class PelmarApiClient;

// A browser sign-in that could not start: no browser, or a page address that is not safe to open.
class BrowserSignInError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DesktopBrowserSocialAuthAdapter {
  public:
    static inline const QString kVerifierAlphabet =
        QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~");
    static constexpr int kVerifierLength = 64;

    // `api` must outlive every sign-in started through this adapter.
    explicit DesktopBrowserSocialAuthAdapter(PelmarApiClient& api) : m_api(&api) {}

    // Starts the server's flow and opens its page in the browser. Fails with `BrowserSignInError`
    // when the page is not https (http only on this computer, while the server is too) or when no
    // browser opened it; nothing is opened then.
    QCoro::Task<BrowserSocialAuthAttempt> authenticate(SocialProvider provider);

    // 64 characters, each uniform over the 66 of the alphabet, from the system's secure random source.
    static QString makeCodeVerifier();
    // SHA-256 of the verifier's bytes in unpadded base64url: 43 characters.
    static QString codeChallengeOf(const QString& verifier);
    // Whether a page address from the server may be opened in the browser.
    static bool isSafeAuthorizationUrl(const QUrl& url, const QUrl& serviceUrl);

  private:
    PelmarApiClient* m_api;
};

class SocialAuthCoordinator {
  public:
    struct Timing {
        std::chrono::milliseconds pollInterval{2000};
        std::chrono::milliseconds timeout{300'000};
        // A steady clock, and the wait between two polls; tests replace both to run without pauses.
        std::function<std::chrono::milliseconds()> clock;
        std::function<QCoro::Task<>(std::chrono::milliseconds)> wait;
    };

    SocialAuthCoordinator(PelmarApiClient& api, DesktopBrowserSocialAuthAdapter adapter);
    SocialAuthCoordinator(PelmarApiClient& api, DesktopBrowserSocialAuthAdapter adapter, Timing timing);
    ~SocialAuthCoordinator();
    SocialAuthCoordinator(const SocialAuthCoordinator&) = delete;
    SocialAuthCoordinator& operator=(const SocialAuthCoordinator&) = delete;

    // Runs a browser sign-in to its session. Fails with the server's error, with "oauth_timeout"
    // (408) after the time limit, or with `BrowserSignInError`; an "account_link_required" answer
    // keeps the attempt as the pending one before it is passed on.
    QCoro::Task<AuthSession> signIn(SocialProvider provider);
    // Ends the running sign-in at its next poll with "cancelled": the browser may never have
    // opened, and the user must not wait for the time limit.
    void cancel() { m_state->cancelled = true; }
    // Links the pending attempt to the account just signed in with its password. The attempt stays
    // pending when the link fails.
    QCoro::Task<> linkPendingAfterPasswordLogin();

    const std::optional<BrowserSocialAuthAttempt>& pendingAttempt() const { return m_state->pendingAttempt; }

  private:
    struct State {
        std::optional<BrowserSocialAuthAttempt> pendingAttempt;
        bool cancelled = false;
    };

    PelmarApiClient* m_api;
    DesktopBrowserSocialAuthAdapter m_adapter;
    Timing m_timing;
    // Shared with running sign-ins, which stop touching it once the coordinator is gone.
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace pelmar
