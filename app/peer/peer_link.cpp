/*
 * Runs a WebRTC peer connection with data channels on a GStreamer webrtcbin pipeline and exposes
 * it to Qt as PeerLink and PeerDataChannel. Stack callbacks run on GStreamer threads and post
 * closures through a Relay, which holds them until the Qt object attaches and drops them once it
 * detaches. LinkCore and ChannelCore own the GStreamer references; shared pointers in signal data,
 * closures and the close timer keep them alive past their Qt objects. Offer, answer and
 * description steps hand their GstPromise reply to the Qt thread through a StepOutcome and are
 * awaited with a time limit. Closing closes the channels, detaches the relays and stops the
 * pipeline after a grace delay on a thread of its own.
 */
#include "peer/peer_link.h"

#include <malloc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QCoreApplication>
#include <QCoroSignal>
#include <QJsonArray>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <coroutine>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/app_log.h"
#include "peer/p2p_data_channel_service.h"
#include "peer/p2p_errors.h"

namespace pelmar {

using namespace std::chrono_literals;

namespace peer_link_detail {

// Carries events from the stack's threads to one Qt object. Events raised before the object exists
// wait here in order; once the object detaches, events are dropped. A queued call to an object that
// is destroyed later is discarded by Qt with the object's posted events.
template <typename T>
class Relay {
  public:
    // Runs under the lock so a post racing with attach or detach sees one consistent state; events
    // posted before attach keep the order they were raised in.
    void post(std::function<void(T&)> event) {
        std::lock_guard lock(m_mutex);
        if (m_detached) {
            return;
        }
        if (m_target == nullptr) {
            m_pending.push_back(std::move(event));
            return;
        }
        // Once attached, each event becomes its own queued call on the target's thread.
        deliver(m_target, std::move(event));
    }

    // Attaching after detach does nothing, so a detached relay can never deliver again. The
    // backlog is delivered under the lock, so no later post can get ahead of it.
    void attach(T* target) {
        std::lock_guard lock(m_mutex);
        if (m_detached) {
            return;
        }
        m_target = target;
        for (std::function<void(T&)>& event : m_pending) {
            deliver(target, std::move(event));
        }
        m_pending.clear();
    }

    // Detaching is final: queued events are discarded, and later posts and attaches return at
    // once.
    void detach() {
        std::lock_guard lock(m_mutex);
        m_detached = true;
        m_target = nullptr;
        m_pending.clear();
    }

  private:
    // The target is the call's context object, so the closure runs on the target's thread, and Qt
    // drops it if the target is gone by then.
    static void deliver(T* target, std::function<void(T&)> event) {
        QMetaObject::invokeMethod(
            target, [target, event = std::move(event)] { event(*target); }, Qt::QueuedConnection);
    }

    std::mutex m_mutex;
    // Null both before attach and after detach; m_detached tells the two apart.
    T* m_target = nullptr;
    bool m_detached = false;
    std::vector<std::function<void(T&)>> m_pending;
};

// Shared because the GLib signal data, the core and pending closures each hold the relay, so it
// outlives whichever of them goes first.
template <typename T>
using RelayHandle = std::shared_ptr<Relay<T>>;

// Connects a handler whose data is a shared handle on the relay; the closure frees its copy.
template <typename T>
gulong connectRelay(gpointer instance, const char* signal, GCallback callback, const RelayHandle<T>& relay) {
    // Each connection gets its own heap copy of the handle; GLib calls the destroy notify when the
    // handler is disconnected or the instance is finalized, which drops that copy.
    return g_signal_connect_data(
        instance, signal, callback, new RelayHandle<T>(relay),
        [](gpointer data, GClosure*) { delete static_cast<RelayHandle<T>*>(data); }, GConnectFlags(0));
}

template <typename T>
Relay<T>& relayOf(gpointer data) {
    // The data is always the RelayHandle pointer made by connectRelay.
    return **static_cast<RelayHandle<T>*>(data);
}

// Owns one data channel's stack reference and the handlers on it; shared between PeerDataChannel
// and any closure still queued to it.
struct ChannelCore {
    GstWebRTCDataChannel* channel = nullptr;  // one reference held
    RelayHandle<PeerDataChannel> relay = std::make_shared<Relay<PeerDataChannel>>();
    std::vector<gulong> handlers;

    ~ChannelCore() {
        // Detaching first means a callback still running on a stack thread posts nothing; the
        // handlers are disconnected while the channel reference is still held, and only then is it
        // released.
        relay->detach();
        for (gulong handler : handlers) {
            g_signal_handler_disconnect(channel, handler);
        }
        gst_object_unref(channel);
    }
};

// Calls `visit` with each object of the iterator, which it frees.
void forEachOf(GstIterator* iterator, const std::function<void(gpointer)>& visit) {
    // A null iterator is accepted and does nothing.
    if (iterator == nullptr) {
        return;
    }
    GValue item = G_VALUE_INIT;
    for (bool done = false; !done;) {
        switch (gst_iterator_next(iterator, &item)) {
            case GST_ITERATOR_OK:
                visit(g_value_get_object(&item));
                g_value_reset(&item);
                break;
            case GST_ITERATOR_RESYNC:
                // The collection changed during the walk; after a resync the walk starts over, so
                // `visit` may see an object more than once.
                gst_iterator_resync(iterator);
                break;
            default:
                // Both the end of the collection and an iterator error end the walk.
                done = true;
                break;
        }
    }
    // Releases the value of the last item before the iterator itself is freed.
    g_value_unset(&item);
    gst_iterator_free(iterator);
}

// Wakes every thread that waits inside the SCTP encoder to hand it data. On a connection whose peer
// is gone the encoder waits for send-buffer space that never comes, holding its input's stream lock,
// and a state change would wait for that lock until the association gives up, minutes later. A
// flush on each input ends that wait (and the stack stops sending there).
void unblockSctpSenders(GstElement* pipeline) {
    // Every element made by the sctpenc factory that the bin reports, and each sink pad of each
    // one, gets a flush-start event.
    forEachOf(gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "sctpenc"),
              [](gpointer encoder) {
                  forEachOf(gst_element_iterate_sink_pads(GST_ELEMENT(encoder)), [](gpointer input) {
                      gst_pad_send_event(GST_PAD(input), gst_event_new_flush_start());
                  });
              });
}

// Owns the pipeline for one link. PeerLink and the close timer share it, so it may outlive the
// PeerLink.
struct LinkCore {
    GstElement* pipeline = nullptr;  // one reference held
    GstElement* webrtc = nullptr;    // owned by the pipeline
    RelayHandle<PeerLink> relay = std::make_shared<Relay<PeerLink>>();
    std::vector<gulong> handlers;

    ~LinkCore() {
        // Detach before stop so nothing posted during teardown reaches the link; after stop has
        // already run once, the call here returns at its first check.
        relay->detach();
        stop();
    }

    // Ends the stack's work for this link. The senders are woken first and the pipeline then stops on
    // a thread of its own: a state change waits for the stack's streaming threads, and a dead peer
    // must never hold the caller's event loop. Later calls do nothing.
    void stop() {
        if (pipeline == nullptr) {
            return;
        }
        // No further bus messages reach the logging handler once teardown starts.
        gst_bus_set_sync_handler(GST_ELEMENT_BUS(pipeline), nullptr, nullptr, nullptr);
        for (gulong handler : handlers) {
            g_signal_handler_disconnect(webrtc, handler);
        }
        handlers.clear();
        // The pipeline pointer is cleared before the thread starts, so every later call returns at
        // the check above; webrtc is only borrowed from the pipeline and is cleared with it.
        GstElement* stopping = std::exchange(pipeline, nullptr);
        webrtc = nullptr;
        // The detached thread takes over the single reference this core held: flush the senders,
        // stop the pipeline, then release it.
        std::thread([stopping] {
            unblockSctpSenders(stopping);
            gst_element_set_state(stopping, GST_STATE_NULL);
            gst_object_unref(stopping);
        }).detach();
    }

    static std::shared_ptr<ChannelCore> wrapChannel(GstWebRTCDataChannel* channel);
};

}  // namespace peer_link_detail

using namespace peer_link_detail;

namespace {

// Marked noreturn so callers such as parseDescription may leave a value unset on the branch that
// fails.
[[noreturn]] void failLink(const QString& message) {
    throw P2pException(p2p_errors::kConnectionFailed, message);
}

// Runs once per process; the allocator is tuned before gst_init so the stack's first buffers
// already follow the new thresholds.
void ensureGStreamer() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The data channel's frames (up to a few MiB) pass through buffers that are allocated and freed
        // for every message. With the allocator's defaults each one above its mapping threshold was a
        // fresh mapping, and each release at the top of the heap gave memory back to the system, only
        // for the next frame to ask for it again: system calls and page faults on every frame. Large
        // blocks come from the heap instead, and the heap keeps some free room.
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        // Up to 64 MiB of free memory at the top of the heap is kept rather than returned to the
        // system.
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
        gst_init(nullptr, nullptr);
    });
}

// Takes ownership of a GLib-allocated string and frees it; null yields an empty string.
QString takeGString(gchar* text) {
    QString result = QString::fromUtf8(text != nullptr ? text : "");
    g_free(text);
    return result;
}

// "urls" may be one string or an array; non-string array entries are skipped, and any other value
// yields an empty list.
QStringList urlsOf(const QJsonObject& server) {
    const QJsonValue urls = server.value(QStringLiteral("urls"));
    QStringList result;
    if (urls.isString()) {
        result.append(urls.toString());
    } else if (urls.isArray()) {
        for (const QJsonValue& url : urls.toArray()) {
            if (url.isString()) {
                result.append(url.toString());
            }
        }
    }
    return result;
}

// "stun:host:port" and "turn(s):host:port?transport=x" as the stack's URIs, which put the scheme
// before "//" and the relay's credentials, escaped, before the host.
QString stackUri(const QString& url, const QString& username = {}, const QString& credential = {}) {
    const qsizetype colon = url.indexOf(u':');
    if (colon <= 0) {
        return {};
    }
    const QString scheme = url.left(colon).toLower();
    QString rest = url.mid(colon + 1);
    while (rest.startsWith(u'/')) {
        rest.remove(0, 1);
    }
    if (rest.isEmpty()) {
        return {};
    }
    if (scheme == QLatin1String("stun")) {
        return QStringLiteral("stun://") + rest;
    }
    const QString user = QString::fromLatin1(QUrl::toPercentEncoding(username));
    const QString password = QString::fromLatin1(QUrl::toPercentEncoding(credential));
    return scheme + QStringLiteral("://") + user + u':' + password + u'@' + rest;
}

// Values outside the listed six fall back to New.
PeerLink::State linkStateOf(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerLink::State::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerLink::State::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerLink::State::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerLink::State::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerLink::State::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerLink::State::Closed;
    }
    return PeerLink::State::New;
}

// The outcome of one description step, filled on the stack's thread and read on the Qt thread.
struct StepOutcome {
    // The outcome is shared by the promise's context and the awaiting coroutine, so it survives a
    // time-out on either side.
    std::shared_ptr<P2pCompletion> done = std::make_shared<P2pCompletion>();
    QString error;
    PeerSessionDescription description;
};

// Called from the change function, where the promise has settled; an interrupted or expired
// promise is reported as an interruption. An empty result means the step succeeded.
QString errorOfReply(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        return QStringLiteral("The WebRTC step was interrupted.");
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        // The GError is read out as a copy, which is freed once its text has been taken.
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        const QString text = QString::fromUtf8(error != nullptr ? error->message : "WebRTC step failed.");
        g_clear_error(&error);
        return text;
    }
    return {};
}

// A promise whose reply is read on the stack's thread by `read` and then handed to the Qt thread.
GstPromise* stepPromise(std::shared_ptr<StepOutcome> outcome,
                        std::function<void(GstPromise*, StepOutcome&)> read) {
    // Owns the outcome and the reader; the promise's destroy notify frees it when the promise's
    // last reference goes.
    struct Context {
        std::shared_ptr<StepOutcome> outcome;
        std::function<void(GstPromise*, StepOutcome&)> read;
    };
    auto* context = new Context{std::move(outcome), std::move(read)};
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto* context = static_cast<Context*>(data);
            // The reply is read into a fresh object on the stack's thread and copied into the
            // shared outcome only on the Qt thread, so the shared outcome is never written from
            // two threads.
            auto result = std::make_shared<StepOutcome>();
            result->error = errorOfReply(promise);
            if (result->error.isEmpty() && context->read) {
                context->read(promise, *result);
            }
            std::shared_ptr<StepOutcome> target = context->outcome;
            P2pCompletion* done = target->done.get();
            // The closure holds the outcome, which holds the completion, so the completion is
            // still alive when the queued call runs on its thread.
            QMetaObject::invokeMethod(
                done,
                [target, result] {
                    target->error = result->error;
                    target->description = result->description;
                    target->done->complete(target->error.isEmpty());
                },
                Qt::QueuedConnection);
        },
        context, [](gpointer data) { delete static_cast<Context*>(data); });
}

QCoro::Task<PeerSessionDescription> awaitStep(std::shared_ptr<StepOutcome> outcome, const char* step) {
    // The wait is bounded by kStepLimit from the moment this coroutine starts waiting.
    QCoro::Task<bool> waiting = P2pCompletion::wait(outcome->done, PeerLink::kStepLimit);
    const bool finished = co_await std::move(waiting);
    // The step counts as finished only if the wait reports success and the completion itself is
    // marked done; otherwise a time-out is thrown.
    if (!finished || !outcome->done->isDone()) {
        failLink(QStringLiteral("The WebRTC step %1 did not finish in time.").arg(QLatin1String(step)));
    }
    if (!outcome->error.isEmpty()) {
        failLink(QStringLiteral("The WebRTC step %1 failed: %2").arg(QLatin1String(step), outcome->error));
    }
    // For the set-description steps the description is left empty and callers ignore it.
    co_return outcome->description;
}

// `field` names the reply's field ("offer" or "answer"). A missing field or description sets the
// error, so awaitStep throws instead of returning an empty description.
void readDescription(GstPromise* promise, StepOutcome& outcome, const char* field, const QString& type) {
    GstWebRTCSessionDescription* description = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply == nullptr ||
        !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr) ||
        description == nullptr) {
        outcome.error = QStringLiteral("The WebRTC stack gave no %1.").arg(type);
        return;
    }
    // The description is converted to SDP text and then freed, since the reply handed over a copy.
    outcome.description = {type, takeGString(gst_sdp_message_as_text(description->sdp))};
    gst_webrtc_session_description_free(description);
}

// The caller owns the returned description and must free it. It fails for an unknown type, blank
// SDP, SDP the parser rejects, or SDP with no media section.
GstWebRTCSessionDescription* parseDescription(const PeerSessionDescription& description) {
    GstWebRTCSDPType type;
    if (description.type == QLatin1String("offer")) {
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    } else if (description.type == QLatin1String("answer")) {
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else if (description.type == QLatin1String("pranswer")) {
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    } else {
        failLink(QStringLiteral("Unknown session description type \"%1\".").arg(description.type));
    }
    GstSDPMessage* message = nullptr;
    const QByteArray text = description.sdp.toUtf8();
    if (text.trimmed().isEmpty() || gst_sdp_message_new_from_text(text.constData(), &message) != GST_SDP_OK ||
        message == nullptr || gst_sdp_message_medias_len(message) == 0) {
        if (message != nullptr) {
            // A message that parsed but has no media section is freed before the throw.
            gst_sdp_message_free(message);
        }
        failLink(QStringLiteral("The session description could not be read."));
    }
    // The new description takes over the parsed message.
    return gst_webrtc_session_description_new(type, message);
}

PeerDataChannel::State channelStateOf(GstWebRTCDataChannelState state) {
    // Connecting and any value not listed map to Connecting.
    switch (state) {
        case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
            return PeerDataChannel::State::Open;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
            return PeerDataChannel::State::Closing;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
            return PeerDataChannel::State::Closed;
        default:
            return PeerDataChannel::State::Connecting;
    }
}

}  // namespace

// ---------------------------------------------------------------- SelectedCandidatePair

bool SelectedCandidatePair::isRelayed() const {
    // A pair counts as relayed when either side is a relay candidate.
    return localType == QLatin1String("relay") || remoteType == QLatin1String("relay");
}

bool SelectedCandidatePair::usesReflexiveAddress() const {
    // True when either side is a server-reflexive or peer-reflexive candidate.
    for (const QString& type : {localType, remoteType}) {
        if (type == QLatin1String("srflx") || type == QLatin1String("prflx")) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- channel

std::shared_ptr<ChannelCore> LinkCore::wrapChannel(GstWebRTCDataChannel* channel) {
    // Takes over the channel reference passed in. The low threshold is set first so
    // buffered-amount-low fires at kResumeLowWaterBytes. Every handler posts to the channel's own
    // relay, so events raised before PeerDataChannel exists wait in order.
    auto core = std::make_shared<ChannelCore>();
    core->channel = channel;
    g_object_set(channel, "buffered-amount-low-threshold", guint64(PeerDataChannel::kResumeLowWaterBytes),
                 nullptr);
    using R = PeerDataChannel;
    core->handlers.push_back(
        connectRelay<R>(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                            relayOf<R>(data).post([](R& c) { c.setState(R::State::Open); });
                        }),
                        core->relay));
    core->handlers.push_back(
        connectRelay<R>(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                            relayOf<R>(data).post([](R& c) { c.setState(R::State::Closed); });
                        }),
                        core->relay));
    core->handlers.push_back(connectRelay<R>(
        channel, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* error, gpointer data) {
            // The error text is copied on the stack's thread; the GError is not used after this
            // call returns.
            const QString text = QString::fromUtf8(error != nullptr ? error->message : "data channel error");
            relayOf<R>(data).post([text](R& c) {
                // Errors that arrive after the channel was closed are not reported.
                if (c.state() != R::State::Closed) {
                    emit c.errorOccurred(text);
                }
            });
        }),
        core->relay));
    core->handlers.push_back(connectRelay<R>(
        channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
            // The text belongs to the stack only for this call.
            const QByteArray bytes(text != nullptr ? text : "");
            relayOf<R>(data).post([bytes](R& c) {
                if (c.state() == R::State::Closed) {
                    return;
                }
                // The counters change on the Qt thread only, and only while the channel is not
                // closed.
                c.m_bytesReceived += quint64(bytes.size());
                ++c.m_messagesReceived;
                emit c.textMessageReceived(QString::fromUtf8(bytes));
            });
        }),
        core->relay));
    core->handlers.push_back(connectRelay<R>(
        channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
            gsize size = 0;
            const auto* raw =
                static_cast<const char*>(bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
            // The payload is copied now; a null GBytes gives a zero size and an empty array.
            const QByteArray copy(raw, qsizetype(size));
            relayOf<R>(data).post([copy](R& c) {
                if (c.state() == R::State::Closed) {
                    return;
                }
                c.m_bytesReceived += quint64(copy.size());
                ++c.m_messagesReceived;
                emit c.binaryMessageReceived(copy);
            });
        }),
        core->relay));
    core->handlers.push_back(connectRelay<R>(channel, "on-buffered-amount-low",
                                             G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                                                 relayOf<R>(data).post([](R& c) {
                                                     // Only an open channel reports that its buffer
                                                     // drained.
                                                     if (c.state() == R::State::Open) {
                                                         emit c.bufferedAmountLow();
                                                     }
                                                 });
                                             }),
                                             core->relay));
    // A channel the peer opened may be open before the handlers were in place.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    // The state is read only after every handler is connected, so an open that happened earlier is
    // still posted; if the handler fired as well, setState ignores the repeat.
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) {
        const PeerDataChannel::State now = channelStateOf(state);
        core->relay->post([now](R& c) { c.setState(now); });
    }
    return core;
}

// Label, protocol and ordering are read once here; attaching last delivers any events queued since
// wrapChannel, in order.
PeerDataChannel::PeerDataChannel(std::shared_ptr<ChannelCore> core, QObject* parent)
    : QObject(parent), m_core(std::move(core)) {
    gchar* label = nullptr;
    gchar* protocol = nullptr;
    gboolean ordered = TRUE;
    g_object_get(m_core->channel, "label", &label, "protocol", &protocol, "ordered", &ordered, nullptr);
    m_label = takeGString(label);
    m_protocol = takeGString(protocol);
    m_ordered = ordered != FALSE;
    m_core->relay->attach(this);
}

PeerDataChannel::~PeerDataChannel() {
    // Stops further events from queuing for this object; the core may live on in closures that
    // still hold it.
    m_core->relay->detach();
}

void PeerDataChannel::setState(State state) {
    // A repeated state emits nothing.
    if (m_state == state || m_state == State::Closed) {
        return;  // a closed channel never opens again
    }
    m_state = state;
    emit stateChanged(state);
}

void PeerDataChannel::sendText(const QString& text) {
    // Throws when the channel is not open or the stack refuses the frame; bytesSent counts the
    // UTF-8 bytes only after the stack took them.
    if (m_state != State::Open) {
        throw P2pException(p2p_errors::kConnectionInterrupted,
                           QStringLiteral("The data channel is not open."));
    }
    const QByteArray bytes = text.toUtf8();
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(m_core->channel, bytes.constData(), &error)) {
        const QString message = QString::fromUtf8(error != nullptr ? error->message : "send failed");
        g_clear_error(&error);
        throw P2pException(p2p_errors::kConnectionInterrupted,
                           QStringLiteral("The data channel refused a frame: %1").arg(message));
    }
    m_bytesSent += quint64(bytes.size());
}

namespace {

// Resumes the waiting coroutine on the channel's low-water event, a state change of the channel, or
// after `limit`, whichever comes first. Every path holds the shared state, so an event queued after
// the wait ended finds it resumed and does nothing (awaiting a signal with a time-out through QCoro
// leaves such an event pointing at a destroyed awaiter).
class ChannelWake {
  public:
    // The limit bounds each wait; the caller loops and looks at the buffer again.
    ChannelWake(PeerDataChannel* channel, std::chrono::milliseconds limit)
        : m_channel(channel), m_limit(limit) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        // Each closure holds the shared state, so it lives as long as any connection or the timer.
        auto state = m_state;
        state->waiting = waiting;
        auto resume = [state] {
            if (state->resumed) {
                return;
            }
            state->resumed = true;
            // Both connections are cut on the first wake; the timer cannot be cancelled, which is
            // why the resumed flag guards every path.
            QObject::disconnect(state->low);
            QObject::disconnect(state->changed);
            state->waiting.resume();
        };
        // The context object is the application, not the channel, so a destroyed channel drops the
        // connections while the timer still ends the wait.
        state->low = QObject::connect(m_channel, &PeerDataChannel::bufferedAmountLow,
                                      QCoreApplication::instance(), resume, Qt::QueuedConnection);
        state->changed = QObject::connect(m_channel, &PeerDataChannel::stateChanged,
                                          QCoreApplication::instance(), resume, Qt::QueuedConnection);
        QTimer::singleShot(m_limit, QCoreApplication::instance(), resume);
    }
    void await_resume() const noexcept {}

  private:
    struct State {
        std::coroutine_handle<> waiting;
        bool resumed = false;
        QMetaObject::Connection low;
        QMetaObject::Connection changed;
    };
    PeerDataChannel* m_channel;
    std::chrono::milliseconds m_limit;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace

// The text is taken by value so it survives the suspensions. The loop waits while the channel is
// open and the stack holds at least kSendHighWaterBytes; if the channel stops being open, the loop
// ends and sendText throws.
QCoro::Task<> PeerDataChannel::sendTextWithBackPressure(QString text) {
    QPointer<PeerDataChannel> self(this);
    // `self` is tested first, so the members are never read after the channel was destroyed during
    // a wait.
    while (self && m_state == State::Open && bufferedAmount() >= kSendHighWaterBytes) {
        // The periodic look covers a low event that fired between the reading above and the wait.
        co_await ChannelWake(this, 250ms);
    }
    // The channel was destroyed while this coroutine waited.
    if (!self) {
        throw P2pException(p2p_errors::kConnectionInterrupted, QStringLiteral("The data channel is gone."));
    }
    sendText(text);
}

quint64 PeerDataChannel::bufferedAmount() const {
    guint64 amount = 0;
    // Read from the stack on every call; the value changes on the stack's threads.
    g_object_get(m_core->channel, "buffered-amount", &amount, nullptr);
    return amount;
}

void PeerDataChannel::setBufferedAmountLowThreshold(quint64 bytes) {
    g_object_set(m_core->channel, "buffered-amount-low-threshold", guint64(bytes), nullptr);
}

void PeerDataChannel::close() {
    // A second close does nothing.
    if (m_state == State::Closed) {
        return;
    }
    gst_webrtc_data_channel_close(m_core->channel);
    // Whatever the stack still reports for this channel is of no use to anyone now.
    m_core->relay->detach();
    setState(State::Closed);
}

// ---------------------------------------------------------------- link

PeerLink::PeerLink(const PeerLinkConfiguration& configuration, QObject* parent)
    : QObject(parent), m_core(std::make_shared<LinkCore>()) {
    // Registered so PeerIceCandidate can travel through queued connections.
    qRegisterMetaType<pelmar::PeerIceCandidate>();
    ensureGStreamer();
    // Each required element is looked up before anything is built, so a missing one fails here by
    // name.
    for (const char* factory : {"webrtcbin", "nicesrc", "dtlsenc", "sctpenc"}) {
        GstElementFactory* found = gst_element_factory_find(factory);
        if (found == nullptr) {
            failLink(QStringLiteral("WebRTC support is not installed (GStreamer element %1 is missing).")
                         .arg(QLatin1String(factory)));
        }
        gst_object_unref(found);
    }
    LinkCore& core = *m_core;
    // The floating reference is sunk and held by the core; if the constructor throws after this,
    // destroying m_core still stops and releases the pipeline.
    core.pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(core.pipeline);
    // Adding the element to the bin hands the bin its reference; core.webrtc stays a borrowed
    // pointer.
    core.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (core.webrtc == nullptr || !gst_bin_add(GST_BIN(core.pipeline), core.webrtc)) {
        failLink(QStringLiteral("The WebRTC element could not be created."));
    }
    // Max-bundle puts every media section on a single transport.
    g_object_set(core.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (configuration.relayOnly) {
        // With relayOnly set, only relay candidates are gathered and used.
        g_object_set(core.webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    }

    bool stunSet = false;
    // The scheme is the text before the first ':'. Only the first usable STUN URL is set, every
    // TURN or TURNS URL is offered, and other schemes are ignored.
    for (const QJsonObject& server : configuration.iceServers) {
        const QString username = server.value(QStringLiteral("username")).toString();
        const QString credential = server.value(QStringLiteral("credential")).toString();
        for (const QString& url : urlsOf(server)) {
            const QString scheme = url.section(u':', 0, 0).toLower();
            if (scheme == QLatin1String("stun")) {
                if (stunSet) {
                    continue;  // the stack keeps a single STUN server; the ranked first one wins
                }
                const QByteArray uri = stackUri(url).toUtf8();
                if (!uri.isEmpty()) {
                    g_object_set(core.webrtc, "stun-server", uri.constData(), nullptr);
                    stunSet = true;
                }
            } else if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
                const QByteArray uri = stackUri(url, username, credential).toUtf8();
                gboolean added = FALSE;
                if (!uri.isEmpty()) {
                    g_signal_emit_by_name(core.webrtc, "add-turn-server", uri.constData(), &added);
                }
                // An unusable relay URL is logged and skipped; it does not fail the link.
                if (!added) {
                    appLog(QStringLiteral("[P2P_ICE] relay url not usable: %1").arg(url));
                }
            }
        }
    }
    {
        // Keep-alives that expect an answer: a peer that vanished without closing (a killed process,
        // a lost network) then fails the ICE connection, and with it the session, instead of leaving
        // it open forever.
        GstWebRTCICE* ice = nullptr;
        // Each property is looked up before use, so an agent without "agent" or
        // "keepalive-conncheck" is left as it is; each get returns a reference that is released
        // below.
        g_object_get(core.webrtc, "ice-agent", &ice, nullptr);
        if (ice != nullptr) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
                GObject* nice = nullptr;
                g_object_get(ice, "agent", &nice, nullptr);
                if (nice != nullptr) {
                    if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "keepalive-conncheck") !=
                        nullptr) {
                        g_object_set(nice, "keepalive-conncheck", TRUE, nullptr);
                    }
                    g_object_unref(nice);
                }
            }
            gst_object_unref(ice);
        }
    }
    // Every listed address must be taken by the agent; the first one refused fails the link, after
    // the agent reference is released.
    if (!configuration.iceLocalAddresses.isEmpty()) {
        GstWebRTCICE* agent = nullptr;
        g_object_get(core.webrtc, "ice-agent", &agent, nullptr);
        for (const QString& address : configuration.iceLocalAddresses) {
            gboolean added = FALSE;
            if (agent != nullptr) {
                g_signal_emit_by_name(agent, "add-local-ip-address", address.toUtf8().constData(), &added);
            }
            if (!added) {
                if (agent != nullptr) {
                    gst_object_unref(agent);
                }
                failLink(QStringLiteral("The ICE agent did not take the local address %1.").arg(address));
            }
        }
        if (agent != nullptr) {
            gst_object_unref(agent);
        }
    }

    using R = PeerLink;
    // Candidates are posted from the stack's thread; an empty candidate text, or one arriving
    // after close, is not emitted.
    core.handlers.push_back(
        connectRelay<R>(core.webrtc, "on-ice-candidate",
                        G_CALLBACK(+[](GstElement*, guint mline, gchar* text, gpointer data) {
                            PeerIceCandidate candidate;
                            candidate.candidate = QString::fromUtf8(text != nullptr ? text : "");
                            candidate.sdpMLineIndex = int(mline);
                            relayOf<R>(data).post([candidate](R& link) {
                                if (!link.m_closed && !candidate.candidate.isEmpty()) {
                                    emit link.iceCandidate(candidate);
                                }
                            });
                        }),
                        core.relay));
    core.handlers.push_back(
        connectRelay<R>(core.webrtc, "notify::connection-state",
                        G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                            // The state is read when the notify fires, on the stack's thread, and
                            // only the mapped value crosses to Qt.
                            GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
                            g_object_get(webrtc, "connection-state", &state, nullptr);
                            const PeerLink::State mapped = linkStateOf(state);
                            relayOf<R>(data).post([mapped](R& link) { link.setState(mapped); });
                        }),
                        core.relay));
    core.handlers.push_back(
        connectRelay<R>(core.webrtc, "on-data-channel",
                        G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
                            // Wired here, on the stack's thread, so that no frame of the channel gets past
                            // unseen; the frames wait in the channel's relay until the Qt object exists.
                            std::shared_ptr<ChannelCore> wrapped =
                                LinkCore::wrapChannel(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
                            // If the link is already closed, the wrapped core is released with
                            // this closure, and the channel reference with it.
                            relayOf<R>(data).post([wrapped](R& link) {
                                if (link.m_closed) {
                                    return;
                                }
                                emit link.dataChannel(link.adoptChannel(wrapped));
                            });
                        }),
                        core.relay));

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(core.pipeline));
    // The sync handler runs on the thread that posts each message; it logs errors and drops every
    // message, so nothing piles up on the bus.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                appLog(QStringLiteral("[P2P_WEBRTC] pipeline error: %1")
                           .arg(QString::fromUtf8(error != nullptr ? error->message : "?")));
                g_clear_error(&error);
            }
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);

    // A failure to reach PLAYING throws; m_core's destructor then releases the pipeline.
    if (gst_element_set_state(core.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        failLink(QStringLiteral("The WebRTC pipeline did not start."));
    }
    // Attaching last releases the candidate, state and channel events raised while the pipeline
    // started; they arrive as queued calls after the constructor returns.
    m_core->relay->attach(this);
}

// Runs once per process: a dtlsdec element is made and discarded on a pool thread, ahead of the
// first link.
void PeerLink::prepareInBackground() {
    static std::once_flag once;
    std::call_once(once, [] {
        ensureGStreamer();
        // The certificate is made when the first DTLS decoder is; the pool's threads are waited
        // for at exit, so the stack is never torn down under this task.
        QThreadPool::globalInstance()->start([] {
            if (GstElement* decoder = gst_element_factory_make("dtlsdec", nullptr)) {
                // Sinking then releasing the only reference destroys the element at once.
                gst_object_unref(gst_object_ref_sink(decoder));
            }
        });
    });
}

PeerLink::~PeerLink() {
    // close is a no-op if the link was already closed; the close timer may still hold the core
    // after m_core is reset below.
    close();
    m_core->relay->detach();
    // The channels hold references into the stack; they go before the pipeline.
    qDeleteAll(m_channels);
    m_channels.clear();
    m_core.reset();
}

// The link parents and tracks each channel; the destroyed connection removes it from m_channels,
// so the list never holds a deleted channel.
PeerDataChannel* PeerLink::adoptChannel(std::shared_ptr<ChannelCore> core) {
    auto* channel = new PeerDataChannel(std::move(core), this);
    connect(channel, &QObject::destroyed, this, [this, channel] { m_channels.removeOne(channel); });
    m_channels.append(channel);
    return channel;
}

PeerDataChannel* PeerLink::createDataChannel(const QString& label, const QString& protocol) {
    if (m_closed) {
        failLink(QStringLiteral("The peer connection is closed."));
    }
    // Ordered and reliable (no retransmit or lifetime limit), announced in-band to the peer.
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE,
                                              "negotiated", G_TYPE_BOOLEAN, FALSE, "protocol", G_TYPE_STRING,
                                              protocol.toUtf8().constData(), nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    // The signal returns a new reference, which wrapChannel's core takes over.
    g_signal_emit_by_name(m_core->webrtc, "create-data-channel", label.toUtf8().constData(), options,
                          &channel);
    gst_structure_free(options);
    if (channel == nullptr) {
        failLink(QStringLiteral("The data channel %1 could not be created.").arg(label));
    }
    // Channels created here and channels opened by the peer go through the same adoption path.
    return adoptChannel(LinkCore::wrapChannel(channel));
}

QCoro::Task<PeerSessionDescription> PeerLink::createOffer() {
    if (m_closed) {
        failLink(QStringLiteral("The peer connection is closed."));
    }
    auto outcome = std::make_shared<StepOutcome>();
    // The reader pulls the "offer" field out of the reply on the stack's thread.
    GstPromise* promise = stepPromise(outcome, [](GstPromise* promise, StepOutcome& result) {
        readDescription(promise, result, "offer", QStringLiteral("offer"));
    });
    g_signal_emit_by_name(m_core->webrtc, "create-offer", nullptr, promise);
    // This function's promise reference is released right after the emit; the outcome stays
    // reachable through the shared pointer.
    gst_promise_unref(promise);
    QCoro::Task<PeerSessionDescription> step = awaitStep(outcome, "create-offer");
    co_return co_await std::move(step);
}

QCoro::Task<PeerSessionDescription> PeerLink::createAnswer() {
    if (m_closed) {
        failLink(QStringLiteral("The peer connection is closed."));
    }
    auto outcome = std::make_shared<StepOutcome>();
    // Same flow as createOffer, reading the "answer" field.
    GstPromise* promise = stepPromise(outcome, [](GstPromise* promise, StepOutcome& result) {
        readDescription(promise, result, "answer", QStringLiteral("answer"));
    });
    g_signal_emit_by_name(m_core->webrtc, "create-answer", nullptr, promise);
    gst_promise_unref(promise);
    QCoro::Task<PeerSessionDescription> step = awaitStep(outcome, "create-answer");
    co_return co_await std::move(step);
}

QCoro::Task<> PeerLink::setLocalDescription(PeerSessionDescription description) {
    if (m_closed) {
        failLink(QStringLiteral("The peer connection is closed."));
    }
    // A bad description throws here, before any promise exists.
    GstWebRTCSessionDescription* parsed = parseDescription(description);
    auto outcome = std::make_shared<StepOutcome>();
    // No reader: only the reply's error matters for this step.
    GstPromise* promise = stepPromise(outcome, {});
    g_signal_emit_by_name(m_core->webrtc, "set-local-description", parsed, promise);
    gst_promise_unref(promise);
    // The parsed description is freed right after the emit.
    gst_webrtc_session_description_free(parsed);
    QCoro::Task<PeerSessionDescription> step = awaitStep(outcome, "set-local-description");
    co_await std::move(step);
}

QCoro::Task<> PeerLink::setRemoteDescription(PeerSessionDescription description) {
    if (m_closed) {
        failLink(QStringLiteral("The peer connection is closed."));
    }
    GstWebRTCSessionDescription* parsed = parseDescription(description);
    auto outcome = std::make_shared<StepOutcome>();
    GstPromise* promise = stepPromise(outcome, {});
    g_signal_emit_by_name(m_core->webrtc, "set-remote-description", parsed, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(parsed);
    // The link may be destroyed during the await; the flag is set only if it still exists.
    QPointer<PeerLink> self(this);
    QCoro::Task<PeerSessionDescription> step = awaitStep(outcome, "set-remote-description");
    co_await std::move(step);
    if (self) {
        m_remoteDescriptionSet = true;
    }
}

void PeerLink::addIceCandidate(const PeerIceCandidate& candidate) {
    // Candidates for a closed link and empty candidates are ignored without error.
    if (m_closed || candidate.candidate.isEmpty()) {
        return;
    }
    // Browsers name the media line by index; a bundled data-only session has just the first one.
    const guint mline = guint(std::max(0, candidate.sdpMLineIndex.value_or(0)));
    g_signal_emit_by_name(m_core->webrtc, "add-ice-candidate", mline,
                          candidate.candidate.toUtf8().constData());
}

// Lower-case names for logs and messages; an unlisted value falls back to "new".
QString PeerLink::stateName(State state) {
    switch (state) {
        case State::New:
            return QStringLiteral("new");
        case State::Connecting:
            return QStringLiteral("connecting");
        case State::Connected:
            return QStringLiteral("connected");
        case State::Disconnected:
            return QStringLiteral("disconnected");
        case State::Failed:
            return QStringLiteral("failed");
        case State::Closed:
            return QStringLiteral("closed");
    }
    return QStringLiteral("new");
}

void PeerLink::setState(State state) {
    // Closed is terminal: later stack reports cannot reopen the link.
    if (m_state == state || m_state == State::Closed) {
        return;
    }
    m_state = state;
    emit stateChanged(state);
}

std::optional<SelectedCandidatePair> PeerLink::selectedCandidatePair() const {
    // Returns nullopt when closed, when any hop of the chain is missing, or when no pair is
    // selected yet.
    if (m_closed) {
        return std::nullopt;
    }
    // The statistics of a data-only session carry no candidate pairs in this stack, so the pair
    // comes from the ICE agent: SCTP transport -> DTLS transport -> ICE transport -> its stream.
    GObject* sctp = nullptr;
    GObject* dtls = nullptr;
    GObject* iceTransport = nullptr;
    GstWebRTCICEStream* stream = nullptr;
    GstWebRTCICE* agent = nullptr;
    // Each get returns a reference; a null at any hop leaves the rest null and skips the lookup
    // below.
    g_object_get(m_core->webrtc, "sctp-transport", &sctp, "ice-agent", &agent, nullptr);
    if (sctp != nullptr) {
        g_object_get(sctp, "transport", &dtls, nullptr);
    }
    if (dtls != nullptr) {
        g_object_get(dtls, "transport", &iceTransport, nullptr);
    }
    if (iceTransport != nullptr) {
        g_object_get(iceTransport, "stream", &stream, nullptr);
    }
    std::optional<SelectedCandidatePair> result;
    GstWebRTCICECandidateStats* local = nullptr;
    GstWebRTCICECandidateStats* remote = nullptr;
    if (agent != nullptr && stream != nullptr &&
        gst_webrtc_ice_get_selected_pair(agent, stream, &local, &remote)) {
        if (local != nullptr && remote != nullptr) {
            SelectedCandidatePair pair;
            pair.localType = QString::fromUtf8(local->type);
            pair.remoteType = QString::fromUtf8(remote->type);
            pair.localAddress = QString::fromUtf8(local->ipaddr);
            pair.localPort = quint16(local->port);
            pair.remoteAddress = QString::fromUtf8(remote->ipaddr);
            pair.remotePort = quint16(remote->port);
            // The transport protocol is taken from the local candidate.
            pair.protocol = QString::fromUtf8(local->proto);
            result = pair;
        }
        if (local != nullptr) {
            gst_webrtc_ice_candidate_stats_free(local);
        }
        if (remote != nullptr) {
            gst_webrtc_ice_candidate_stats_free(remote);
        }
    }
    // Every reference obtained above is released, whether or not a pair was found.
    for (gpointer object :
         {gpointer(sctp), gpointer(dtls), gpointer(iceTransport), gpointer(stream), gpointer(agent)}) {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
    return result;
}

quint64 PeerLink::bytesSent() const {
    // Only channels still held by the link count; a destroyed channel's bytes drop out of the
    // total.
    quint64 total = 0;
    for (const PeerDataChannel* channel : m_channels) {
        total += channel->bytesSent();
    }
    return total;
}

quint64 PeerLink::bytesReceived() const {
    quint64 total = 0;
    for (const PeerDataChannel* channel : m_channels) {
        total += channel->bytesReceived();
    }
    return total;
}

void PeerLink::close() {
    // Closing twice does nothing.
    if (m_closed) {
        return;
    }
    m_closed = true;
    // The list is copied because closing a channel emits stateChanged, and a listener may destroy
    // channels and shrink m_channels.
    const QList<PeerDataChannel*> channels = m_channels;
    for (PeerDataChannel* channel : channels) {
        channel->close();
    }
    // Detaching stops any further stack events, such as late candidates or state changes, from
    // reaching the link.
    m_core->relay->detach();
    // The channel closings are still queued in the stack; stopping it now would swallow them and
    // leave the peer waiting for ICE to give up. The pipeline stops a moment later (or when the
    // application ends), held by this timer even when the link is destroyed first.
    if (QCoreApplication::instance() != nullptr) {
        // The timer's closure holds its own copy of the core, so the pipeline still stops after
        // kCloseGrace even if the link is destroyed first.
        QTimer::singleShot(kCloseGrace, QCoreApplication::instance(), [core = m_core] { core->stop(); });
    } else {
        // Without an application object there is no event loop to run the timer, so the stack
        // stops at once.
        m_core->stop();
    }
    // Closed is set last, so listeners already find every channel closed.
    setState(State::Closed);
}

}  // namespace pelmar
