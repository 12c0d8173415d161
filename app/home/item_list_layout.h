// The part that the home screen's own layouts share: they own their items in one list, sit edge to
// edge (no margins of their own) and take their height from the width they are given. Where the
// items go is each layout's own.
#pragma once

#include <QLayout>
#include <QList>
#include <QWidget>

namespace pelmar {

class ItemListLayout : public QLayout {
  public:
    explicit ItemListLayout(QWidget* parent = nullptr) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~ItemListLayout() override { qDeleteAll(m_items); }

    void addItem(QLayoutItem* item) override { m_items.append(item); }
    int count() const override { return static_cast<int>(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override {
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    bool hasHeightForWidth() const override { return true; }

  protected:
    QList<QLayoutItem*> m_items;
};

}  // namespace pelmar
