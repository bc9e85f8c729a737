// One hit of the Temporal Search palette: icon, name, the "deleted" and
// volume badges, folder and versions, and while the pointer is over it the
// preview, restore and timeline buttons. It only reports what was asked for.
#pragma once

#include <QWidget>

#include "app/core/search/TemporalHits.hpp"

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace tr::app {

class FileIconView;
class MiddleElidedLabel;

class TemporalHitRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 52;

    TemporalHitRow(const TemporalHit& hit, bool showVolume, QWidget* parent = nullptr);

    // The versions arrived: the second line follows.
    void setHit(const TemporalHit& hit);
    const TemporalHit& hit() const { return hit_; }
    bool isHovering() const { return hovering_; }

    QLabel* nameLabel() const { return name_; }
    QLabel* deletedBadge() const { return deleted_; }
    QLabel* volumeBadge() const { return volume_; }
    MiddleElidedLabel* subtitleLabel() const { return subtitle_; }
    FileIconView* icon() const { return icon_; }
    // The hover buttons, made on first use.
    QWidget* buttons();

signals:
    void timelineRequested();
    void quickLookRequested();
    void restoreRequested();
    void hoverChanged(bool hovering);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void setHovering(bool on);

    TemporalHit hit_;
    bool hovering_ = false;
    FileIconView* icon_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* deleted_ = nullptr;
    QLabel* volume_ = nullptr;
    MiddleElidedLabel* subtitle_ = nullptr;
    QWidget* buttons_ = nullptr;
    QHBoxLayout* buttonSlot_ = nullptr;
};

}  // namespace tr::app
