/*
 * Puts a checkable header button over a content widget and shows the content while the button is
 * checked. The button's checked state is the one record of being open, so a click and a call to
 * SetOpen end on the same path.
 */
#include "ui/collapsible_section.h"

#include <QToolButton>
#include <QVBoxLayout>

#include "ui/look.h"

namespace orbisend::ui {

CollapsibleSection::CollapsibleSection(const QString& title, QWidget* sectionContent, QWidget* parent)
    : QWidget(parent)
    , content(sectionContent)
{
    header = new QToolButton(this);
    header->setObjectName("sectionHeader");
    header->setText(title);
    header->setCheckable(true);
    header->setChecked(false);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setArrowType(Qt::RightArrow);
    header->setAutoRaise(true);
    header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    SetBold(header);
    connect(header, &QToolButton::toggled, this, &CollapsibleSection::SetOpen);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(header);
    layout->addWidget(content, 1);
    content->hide();
}

bool CollapsibleSection::IsOpen() const { return header->isChecked(); }

void CollapsibleSection::SetOpen(bool open)
{
    // A click arrives with the header already in the new state and goes straight to the work
    // below.
    if (header->isChecked() != open) {
        header->setChecked(open); // comes back here through toggled
        return;
    }
    header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    content->setVisible(open);
    // A closed section keeps to its own height and leaves spare room to its neighbours.
    setSizePolicy(QSizePolicy::Preferred, open ? QSizePolicy::Expanding : QSizePolicy::Fixed);
}

} // namespace orbisend::ui
