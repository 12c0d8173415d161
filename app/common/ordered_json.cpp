/*
 * Builds JSON trees of leaves, objects and arrays whose object members stay in insertion order,
 * and serialises them by hand. toJson walks the tree through write and hands each scalar and each
 * key to Qt, so escaping and number formatting are Qt's. toJsonValue converts the tree into Qt's
 * own types, where the key order is lost.
 */
#include "common/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace pelmar {

OrderedJson OrderedJson::object(std::initializer_list<Member> members) {
    OrderedJson result;
    // The kind is set before any member is added, so object() with no members still writes {}
    // rather than null.
    result.m_kind = Kind::Object;
    for (const Member& member : members) {
        result.insert(member.first, member.second);
    }
    return result;
}

OrderedJson OrderedJson::array(QList<OrderedJson> items) {
    OrderedJson result;
    result.m_kind = Kind::Array;
    result.m_items = std::move(items);
    return result;
}

OrderedJson OrderedJson::stringArray(const QStringList& items) {
    // Starting from array() makes an empty input list write [] rather than null.
    OrderedJson result = array();
    for (const QString& item : items) {
        result.append(item);
    }
    return result;
}

OrderedJson& OrderedJson::insert(const QString& key, OrderedJson value) {
    // Any value given a key becomes an object, a leaf included.
    m_kind = Kind::Object;
    for (Member& member : m_members) {
        // A repeated key replaces the value in place, so the first position is kept and no key is
        // written twice.
        if (member.first == key) {
            member.second = std::move(value);
            return *this;
        }
    }
    m_members.append({key, std::move(value)});
    return *this;
}

void OrderedJson::append(OrderedJson value) {
    m_kind = Kind::Array;
    m_items.append(std::move(value));
}

QByteArray OrderedJson::toJson() const {
    QByteArray out;
    write(out);
    return out;
}

void OrderedJson::write(QByteArray& out) const {
    switch (m_kind) {
        case Kind::Leaf: {
            // Qt writes only documents, so a scalar goes through a one-item array.
            const QByteArray wrapped = QJsonDocument(QJsonArray{m_leaf}).toJson(QJsonDocument::Compact);
            // The compact form of a one-item array is the value between brackets, so cutting the
            // first and last byte of [true] leaves true.
            out += wrapped.mid(1, wrapped.size() - 2);
            return;
        }
        case Kind::Object: {
            out += '{';
            bool first = true;
            for (const Member& member : m_members) {
                if (!first) {
                    out += ',';
                }
                first = false;
                // Keys go through a text leaf so they are quoted and escaped exactly like text
                // values.
                OrderedJson(member.first).write(out);
                out += ':';
                member.second.write(out);
            }
            out += '}';
            return;
        }
        case Kind::Array: {
            out += '[';
            for (qsizetype i = 0; i < m_items.size(); ++i) {
                if (i > 0) {
                    out += ',';
                }
                m_items[i].write(out);
            }
            out += ']';
            return;
        }
    }
}

QJsonValue OrderedJson::toJsonValue() const {
    switch (m_kind) {
        case Kind::Leaf:
            return m_leaf;
        case Kind::Object: {
            QJsonObject object;
            for (const Member& member : m_members) {
                object.insert(member.first, member.second.toJsonValue());
            }
            return object;
        }
        case Kind::Array: {
            QJsonArray array;
            for (const OrderedJson& item : m_items) {
                array.append(item.toJsonValue());
            }
            return array;
        }
    }
    // Reached only when the kind holds none of the three listed values.
    return QJsonValue::Null;
}

}  // namespace pelmar
