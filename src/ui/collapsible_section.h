#pragma once

#include <QString>
#include <QWidget>

class QToolButton;

namespace orbisend::ui {

// A titled section whose content shows only while it is open; closed when created.
class CollapsibleSection final : public QWidget
{
    Q_OBJECT

public:
    CollapsibleSection(const QString& title, QWidget* content, QWidget* parent = nullptr);
    bool IsOpen() const;
    void SetOpen(bool open);
    QToolButton* Header() const { return header; }

private:
    QToolButton* header = nullptr;
    QWidget* content = nullptr;
};

} // namespace orbisend::ui
