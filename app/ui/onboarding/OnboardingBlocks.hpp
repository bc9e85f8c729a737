// The small pieces the setup assistant's pages are made of: text pairs,
// feature and numbered rows, the callout box, the step capsules and the
// two drawn settings panes with their animated highlight.
#pragma once

#include <QColor>
#include <QStringList>
#include <QWidget>

#include <vector>

#include "app/core/onboarding/OnboardingModel.hpp"

class QLabel;
class QVariantAnimation;

namespace tr::app {

namespace onboarding {
// Type sizes relative to the application font.
enum class Type { title2, title3, headline, callout, caption, caption2 };
QFont typeFont(Type type, bool bold = false);
QColor accent(const QWidget* w);
QColor secondary(const QWidget* w);
QColor withAlpha(QColor c, double alpha);

QWidget* titleAndDetail(const QString& title, const QString& detail, Type titleType, QWidget* parent);
// A symbol tile beside a title and its detail.
QWidget* featureRow(const QString& symbol, const QString& title, const QString& detail, QWidget* parent);
// Rows "1.", "2.", ... with the numbers right-aligned in one column.
QWidget* numberedSteps(const QStringList& texts, QWidget* parent);
QLabel* symbolLabel(const QString& symbol, int size, QWidget* parent);
}  // namespace onboarding

class CalloutCard : public QWidget {
    Q_OBJECT
public:
    CalloutCard(const QString& symbol, QColor tint, const QString& title, const QStringList& paragraphs,
                QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor tint_;
};

class StepCapsules : public QWidget {
    Q_OBJECT
public:
    explicit StepCapsules(QWidget* parent = nullptr);
    void setFills(std::vector<StepFill> fills);
    const std::vector<StepFill>& fills() const { return fills_; }
    static QColor fillColor(StepFill fill, const QWidget* w);
    QSize sizeHint() const override { return {200, 20}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<StepFill> fills_;
};

// A drawn miniature of the settings pane in which the user switches the
// application on. The application's row shows its switch on once the step
// is done; until then it is highlighted, with an arrow and a ring that
// move while the drawing is shown.
class SettingsIllustration : public QWidget {
    Q_OBJECT
public:
    enum class Kind { loginItems, fullDiskAccess };
    explicit SettingsIllustration(Kind kind, QWidget* parent = nullptr);

    void setHighlightOn(bool on);
    bool highlightOn() const { return highlightOn_; }
    bool isAnimating() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    struct Row {
        QString symbol, name, subtitle;
        bool on = false, highlighted = false, dimmed = false;
    };
    std::vector<Row> rows() const;
    QString title() const;
    // Where the application's switch was last drawn.
    QRectF appSwitchRect() const { return appSwitch_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void updateAnimation();
    void paintRow(QPainter& p, const QRect& r, const Row& row);

    Kind kind_;
    bool highlightOn_ = false;
    double phase_ = 0;  // 0..1, the arrow's and the ring's position
    QRectF appSwitch_;
    QRect appRow_;
    QVariantAnimation* pulse_;
};

}  // namespace tr::app
