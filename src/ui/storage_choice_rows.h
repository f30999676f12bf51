#pragma once

#include <optional>
#include <vector>

#include <QWidget>

#include "core/config/storage_keep.h"

class QComboBox;
class QDialog;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTreeWidget;

// The storage form's "Playlists" and "Keep" rows: which playlists a storage takes, and how many of the
// replays it wrote a folder storage keeps. Both hold their value until the form is saved.
namespace orbisend::ui {

// "All playlists", or the chosen ones in a few words: whole groups by their name, single playlists by
// theirs ("Ranked, Private" or "Ranked Doubles, Hoops and 3 more"); "None" when nothing is chosen.
QString PlaylistChoiceText(const std::optional<std::vector<int>>& playlists);

// One button that says what is chosen and opens the chooser.
class PlaylistsRow final : public QWidget
{
    Q_OBJECT

public:
    explicit PlaylistsRow(QWidget* parent = nullptr);

    void SetValue(std::optional<std::vector<int>> playlists);
    const std::optional<std::vector<int>>& Value() const { return value; }

    // What the button says in full (it shows as much as fits).
    QString SummaryText() const { return summaryText; }
    QPushButton* ChooseButton() const { return chooseButton; }
    // The chooser while it is open (tests, screenshots).
    QDialog* Chooser() const { return chooser; }

signals:
    void changed();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showSummary();
    // All playlists, or only those ticked in their groups; the row takes the choice on "OK".
    void openChooser();

    std::optional<std::vector<int>> value;
    QString summaryText;
    QPushButton* chooseButton = nullptr;
    QDialog* chooser = nullptr;
};

// "Keep all", "Keep the newest N replays" or "Keep the replays of the last D days", with N or D beside it.
class KeepRow final : public QWidget
{
    Q_OBJECT

public:
    explicit KeepRow(QWidget* parent = nullptr);

    void SetValue(const std::optional<config::StorageKeep>& keep);
    // None for "Keep all".
    std::optional<config::StorageKeep> Value() const;

    QComboBox* Mode() const { return mode; }
    QSpinBox* Count() const { return count; }

private:
    void follow();

    QComboBox* mode = nullptr;
    QSpinBox* count = nullptr;
    int newest = 200;
    int days = 90;
};

} // namespace orbisend::ui
