/*
 * Generates a PKCE verifier and its S256 challenge, has the server start a browser flow with that
 * challenge, opens the returned page only when its address passes the https-or-loopback check,
 * then polls the server until the flow completes. The adapter hands back the flow id and the
 * verifier as the attempt, and the coordinator polls with that attempt at its Timing's interval
 * until its deadline. A shared State holds the cancel flag and the attempt kept for linking after
 * a password sign-in; the coordinator owns it and each running sign-in sees it only through a weak
 * pointer.
 */
#include "session/social_auth.h"

#include <qcorotimer.h>
#include <QCryptographicHash>

#include <openssl/rand.h>

#include <array>

#include "platform/url_launcher.h"
#include "api/pelmar_api_client.h"
#include "api/pelmar_api_exception.h"

namespace pelmar {
namespace {

// Milliseconds of the steady clock, which never goes back, so a change of the wall clock cannot
// stretch or cut the polling deadline.
std::chrono::milliseconds steadyNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// The default wait between polls; it suspends the coroutine instead of blocking the thread.
QCoro::Task<> sleep(std::chrono::milliseconds duration) {
    co_await QCoro::sleepFor(duration);
}

}  // namespace

QString DesktopBrowserSocialAuthAdapter::makeCodeVerifier() {
    const qsizetype alphabetSize = kVerifierAlphabet.size();
    // Bytes from 0 to 197 map evenly onto the alphabet (3 × 66); the rest are drawn again, since
    // taking every byte modulo 66 would favour the first 58 characters.
    const int limit = 256 - 256 % static_cast<int>(alphabetSize);
    QString verifier;
    verifier.reserve(kVerifierLength);
    // Bytes are drawn 96 at a time; with 198 of 256 values kept, a batch yields about 74
    // characters on average, so one batch usually fills all 64.
    std::array<unsigned char, 96> bytes{};
    while (verifier.size() < kVerifierLength) {
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            throw BrowserSignInError("The system's secure random source failed.");
        }
        for (unsigned char byte : bytes) {
            if (byte < limit && verifier.size() < kVerifierLength) {
                // Example: byte 130 gives index 130 % 66 = 64, which is '_'; byte 200 is at or
                // above the limit of 198 and is skipped.
                verifier.append(kVerifierAlphabet.at(byte % alphabetSize));
            }
        }
    }
    return verifier;
}

QString DesktopBrowserSocialAuthAdapter::codeChallengeOf(const QString& verifier) {
    // The verifier holds only ASCII characters, so its Latin-1 bytes equal its ASCII bytes; the
    // 32-byte digest would be 44 base64 characters, and the single trailing '=' is dropped.
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool DesktopBrowserSocialAuthAdapter::isSafeAuthorizationUrl(const QUrl& url, const QUrl& serviceUrl) {
    // An address without a host, such as a relative one, is refused whatever its scheme.
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    if (url.scheme() == QLatin1String("https")) {
        return true;
    }
    // Plain http only between programs on this computer: the local stand-in server's own page.
    return url.scheme() == QLatin1String("http") && isLoopbackHost(url.host()) &&
           isLoopbackHost(serviceUrl.host());
}

QCoro::Task<BrowserSocialAuthAttempt> DesktopBrowserSocialAuthAdapter::authenticate(SocialProvider provider) {
    // Only the verifier's hash goes to the server; the verifier itself is returned in the attempt
    // for the completing call.
    const QString verifier = makeCodeVerifier();
    const QUrl serviceUrl = m_api->baseUrl();
    QCoro::Task<BrowserOAuthStart> starting = m_api->startBrowserOAuth(codeChallengeOf(verifier), provider);
    const BrowserOAuthStart start = co_await std::move(starting);
    if (!isSafeAuthorizationUrl(start.authorizationUrl, serviceUrl)) {
        throw BrowserSignInError("The server sent a sign-in page address that is not secure.");
    }
    if (!launchUrl(start.authorizationUrl)) {
        throw BrowserSignInError("Could not open the system browser.");
    }
    co_return BrowserSocialAuthAttempt{start.flowId, verifier};
}

SocialAuthCoordinator::SocialAuthCoordinator(PelmarApiClient& api, DesktopBrowserSocialAuthAdapter adapter)
    : SocialAuthCoordinator(api, adapter, Timing{}) {}

SocialAuthCoordinator::SocialAuthCoordinator(PelmarApiClient& api, DesktopBrowserSocialAuthAdapter adapter,
                                             Timing timing)
    : m_api(&api), m_adapter(adapter), m_timing(std::move(timing)) {
    // An empty clock or wait in Timing falls back to the real one, so a caller may replace just
    // one of the two.
    if (!m_timing.clock) {
        m_timing.clock = steadyNow;
    }
    if (!m_timing.wait) {
        m_timing.wait = sleep;
    }
}

SocialAuthCoordinator::~SocialAuthCoordinator() = default;

QCoro::Task<AuthSession> SocialAuthCoordinator::signIn(SocialProvider provider) {
    // Copies, so a sign-in still polling when the coordinator goes away ends without touching it.
    const std::weak_ptr<State> state = m_state;
    // Taken before the first suspension; after it resumes, the coroutine reads only these copies
    // and never `this`.
    const Timing timing = m_timing;
    PelmarApiClient* api = m_api;
    // Reset at every start, so a cancel() from an earlier sign-in cannot end this one; a cancel()
    // made before signIn() is lost.
    m_state->cancelled = false;
    QCoro::Task<BrowserSocialAuthAttempt> authenticating = m_adapter.authenticate(provider);
    const BrowserSocialAuthAttempt attempt = co_await std::move(authenticating);

    // The deadline starts only after the browser opened, so the start request does not count
    // against it. Example: a clock of 1000 ms and the default 300000 ms timeout give 301000 ms,
    // which allows about 150 polls 2 s apart.
    const std::chrono::milliseconds deadline = timing.clock() + timing.timeout;
    while (timing.clock() < deadline) {
        if (state.expired()) {
            throw PelmarApiException(QStringLiteral("aborted"), QStringLiteral("The sign-in was abandoned."),
                                     0);
        }
        // Cancellation is checked only here, so a cancel made during a wait takes effect after
        // that wait and before the next request.
        if (state.lock()->cancelled) {
            throw PelmarApiException(QStringLiteral("cancelled"), QStringLiteral("The sign-in was cancelled."), 0);
        }
        try {
            QCoro::Task<AuthSession> completing = api->completeBrowserSocial(attempt);
            co_return co_await std::move(completing);
        } catch (const PelmarApiException& error) {
            // The attempt is stored for linkPendingAfterPasswordLogin() only while the coordinator
            // lives; the caller gets the error either way.
            if (error.code() == QLatin1String("account_link_required")) {
                if (const auto alive = state.lock()) {
                    alive->pendingAttempt = attempt;
                }
                throw;
            }
            // Only "oauth_pending" means the person has not finished yet; any other server error
            // ends the sign-in at once.
            if (error.code() != QLatin1String("oauth_pending")) {
                throw;
            }
        }
        QCoro::Task<> waiting = timing.wait(timing.pollInterval);
        co_await std::move(waiting);
    }
    throw PelmarApiException(QStringLiteral("oauth_timeout"),
                             QStringLiteral("Browser authentication timed out."), 408);
}

QCoro::Task<> SocialAuthCoordinator::linkPendingAfterPasswordLogin() {
    // With nothing pending, no request is made.
    if (!m_state->pendingAttempt) {
        co_return;
    }
    const std::weak_ptr<State> state = m_state;
    // Copied before the await, since a newer sign-in may replace the pending attempt while the
    // link runs.
    const BrowserSocialAuthAttempt attempt = *m_state->pendingAttempt;
    QCoro::Task<> linking = m_api->linkBrowserSocial(attempt);
    // If the link throws, the reset below is skipped and the attempt stays pending for another
    // try.
    co_await std::move(linking);
    if (const auto alive = state.lock()) {
        // Only the attempt that was linked is cleared; a newer one stays pending.
        if (alive->pendingAttempt && alive->pendingAttempt->flowId == attempt.flowId) {
            alive->pendingAttempt.reset();
        }
    }
}

}  // namespace pelmar
