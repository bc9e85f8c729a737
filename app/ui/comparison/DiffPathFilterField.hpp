// The comparison window's path filter: a borderless field with a search
// glyph and, while it holds text, a button that empties it. It keeps no
// state beyond its text; the window owns what the text means.
#pragma once

#include <QFrame>
#include <QString>

class QLineEdit;
class QToolButton;

namespace tr::app {

class DiffPathFilterField final : public QFrame {
    Q_OBJECT
public:
    explicit DiffPathFilterField(QWidget* parent = nullptr);

    QString text() const;
    // Leaves the cursor alone when the text is already this one.
    void setText(const QString& text);
    QLineEdit* edit() const { return edit_; }
    QToolButton* clearButton() const { return clear_; }

signals:
    // Typed or cleared by the user, not set through setText.
    void textEdited(const QString& text);

private:
    QLineEdit* edit_;
    QToolButton* clear_;
};

}  // namespace tr::app
