// A JSON value whose objects keep their keys in the order they were written.
//
// QJsonObject sorts its keys, but request bodies and the stored session have a fixed key order that
// servers, peers and stored files rely on. Objects built here keep insertion order; values taken from
// Qt's own types (parsed replies, opaque objects handed through) are written as Qt writes them.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

namespace pelmar {

class OrderedJson {
  public:
    using Member = std::pair<QString, OrderedJson>;

    OrderedJson() : m_kind(Kind::Leaf), m_leaf(QJsonValue::Null) {}
    OrderedJson(std::nullptr_t) : OrderedJson() {}
    OrderedJson(const QJsonValue& value) : m_kind(Kind::Leaf), m_leaf(value) {}
    OrderedJson(const QString& text) : OrderedJson(QJsonValue(text)) {}
    OrderedJson(const char* text) : OrderedJson(QJsonValue(QString::fromUtf8(text))) {}
    OrderedJson(bool value) : OrderedJson(QJsonValue(value)) {}
    OrderedJson(int value) : OrderedJson(QJsonValue(value)) {}
    OrderedJson(qint64 value) : OrderedJson(QJsonValue(value)) {}
    OrderedJson(double value) : OrderedJson(QJsonValue(value)) {}
    // An absent optional is written as null.
    template <typename T>
    OrderedJson(const std::optional<T>& value) : OrderedJson() {
        if (value) {
            *this = OrderedJson(*value);
        }
    }

    static OrderedJson object(std::initializer_list<Member> members = {});
    static OrderedJson array(QList<OrderedJson> items = {});
    static OrderedJson stringArray(const QStringList& items);

    bool isObject() const { return m_kind == Kind::Object; }
    // Appends a key to an object (keeps the first position when the key is written again).
    OrderedJson& insert(const QString& key, OrderedJson value);
    void append(OrderedJson value);
    const QList<Member>& members() const { return m_members; }

    QByteArray toJson() const;
    // The value as Qt holds it (the key order is lost).
    QJsonValue toJsonValue() const;

  private:
    enum class Kind { Leaf, Object, Array };
    void write(QByteArray& out) const;

    Kind m_kind;
    QJsonValue m_leaf;
    QList<Member> m_members;
    QList<OrderedJson> m_items;
};

}  // namespace pelmar
