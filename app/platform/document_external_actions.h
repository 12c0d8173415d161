// The application's use of the host program for documents: open, open with a chosen application,
// print, free space, and secure storage for the features that keep a secret of their own.
//
// Every operation is one call on the host channel, with no caching, retry or translation: an error
// reply of the host reaches the caller as `channel::ChannelCallError` with the host's code and
// message, and a host without the method as `channel::ChannelNotImplementedError`.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <optional>

#include "channel/method_channel.h"

namespace pelmar {

// An application that can open a document for editing.
struct ExternalEditorOption {
    QString id;
    QString label;

    bool operator==(const ExternalEditorOption&) const = default;
};

class DocumentExternalActions {
  public:
    // The external edit cache keeps its key under this name.
    static constexpr char kExternalEditCacheKey[] = "shonydbr-uqfe-okrnw-cua-j6";

    explicit DocumentExternalActions(channel::MethodChannel channel = channel::MethodChannel(
                                         QString::fromLatin1(channel::kHostChannelName)));

    // The stored text, or none for a missing, empty or undecryptable value.
    QCoro::Task<std::optional<QString>> secureRead(QString key) const;
    QCoro::Task<> secureWrite(QString key, QString value) const;

    // Opens a file or folder with its default application.
    QCoro::Task<> open(QString path) const;
    // With `chooseApplication` the user picks the application, otherwise as `open`.
    QCoro::Task<> openForEdit(QString path, bool chooseApplication) const;
    QCoro::Task<> printPdf(QString path) const;
    // The bytes this user may still write on the path's volume; a null answer gives 0.
    QCoro::Task<qint64> availableStorageBytes(QString path) const;

    // The applications to offer for a document: always the system's default application alone,
    // whatever the type.
    QList<ExternalEditorOption> editors(const QString& mimeType, bool editable) const;

  private:
    channel::MethodChannel m_channel;
};

}  // namespace pelmar
