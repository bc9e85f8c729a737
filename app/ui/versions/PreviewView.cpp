/*
 * Reads a path through previewReads() and shows the result on one of six stacked pages: icon,
 * image, text, PDF, media or the loading label. setPath drops the old player and document, puts up
 * the loading page and starts the read; display then picks the page by kind. A PDF or a media file
 * that cannot be shown falls back to the icon page with a reason. generation_ ties each answer to
 * the path that asked for it, and shown_ holds the content behind the current page.
 */
#include "app/ui/versions/PreviewView.hpp"

#include <QAudioOutput>
#include <QBuffer>
#include <QFontDatabase>
#include <QLabel>
#include <QMediaPlayer>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "app/core/helper/HelperCalls.hpp"
#include "app/ui/widgets/FileIconView.hpp"
#include "app/ui/versions/VersionViewWork.hpp"
#include "shared/core/ByteCount.hpp"

namespace tr::app {

namespace {

using Kind = PreviewContent::Kind;

// An image drawn as large as fits, never larger than it is.
class ImageCanvas final : public QLabel {
public:
    explicit ImageCanvas(QWidget* parent) : QLabel(parent) { setMinimumSize(1, 1); }
    void setImage(QImage image) {
        image_ = std::move(image);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QSize size = image_.size();
        // Scaled only when a side is too long: a 2000x1000 image on an 800x600 canvas becomes
        // 800x400 and starts at y = 100, while a 100x100 image keeps its size.
        if (size.width() > width() || size.height() > height()) size.scale(this->size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        painter.drawImage(target, image_);
    }

private:
    QImage image_;
};

// Plain text, because file names, link targets and error texts may look like markup and must be
// shown as they are.
QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

}  // namespace

PreviewView::PreviewView(QWidget* parent) : QWidget(parent) {
    pages_ = new QStackedLayout(this);

    iconPage_ = new QWidget(this);
    auto* iconColumn = new QVBoxLayout(iconPage_);
    iconColumn->addStretch();
    icon_ = new FileIconView(iconPage_);
    icon_->setIconSize(128);
    iconColumn->addWidget(icon_, 0, Qt::AlignHCenter);
    iconName_ = plainLabel(iconPage_);
    QFont bold = iconName_->font();
    bold.setBold(true);
    iconName_->setFont(bold);
    iconKind_ = plainLabel(iconPage_);
    iconSize_ = plainLabel(iconPage_);
    iconNote_ = plainLabel(iconPage_);
    iconNote_->setEnabled(false);
    for (auto* label : {iconName_, iconKind_, iconSize_, iconNote_}) iconColumn->addWidget(label);
    iconColumn->addStretch();
    pages_->addWidget(iconPage_);

    auto* canvas = new ImageCanvas(this);
    image_ = canvas;
    pages_->addWidget(image_);

    textPage_ = new QWidget(this);
    auto* textColumn = new QVBoxLayout(textPage_);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(4);
    text_ = new QPlainTextEdit(textPage_);
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    textColumn->addWidget(text_, 1);
    textNote_ = plainLabel(textPage_);
    textNote_->setText(tr("Only the first 1 MiB is shown."));
    textNote_->setEnabled(false);
    textColumn->addWidget(textNote_);
    pages_->addWidget(textPage_);

    // pdfPage_ is typed as a plain QWidget, so each use casts it back; the casts hold because it
    // is set only here. video_ works the same way.
    pdfPage_ = new QPdfView(this);
    static_cast<QPdfView*>(pdfPage_)->setPageMode(QPdfView::PageMode::MultiPage);
    static_cast<QPdfView*>(pdfPage_)->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    pages_->addWidget(pdfPage_);

    mediaPage_ = new QWidget(this);
    auto* mediaColumn = new QVBoxLayout(mediaPage_);
    video_ = new QVideoWidget(mediaPage_);
    mediaColumn->addWidget(video_, 1);
    play_ = new QPushButton(tr("Play"), mediaPage_);
    mediaColumn->addWidget(play_, 0, Qt::AlignHCenter);
    pages_->addWidget(mediaPage_);
    connect(play_, &QPushButton::clicked, this, [this] {
        // There is a player only while media is shown.
        if (!player_) return;
        if (player_->playbackState() == QMediaPlayer::PlayingState)
            player_->pause();
        else
            player_->play();
    });

    loading_ = plainLabel(this);
    loading_->setText(tr("Loading…"));
    loading_->setEnabled(false);
    pages_->addWidget(loading_);
    setMinimumSize(200, 150);
    // The sheet around the preview keeps the keys (Space, the arrows, Escape).
    for (auto* w : std::initializer_list<QWidget*>{text_, pdfPage_, video_, play_}) w->setFocusPolicy(Qt::NoFocus);
    // path_ is still empty, so this puts up a blank icon page and emits no ready().
    showIcon({});
}

PreviewView::~PreviewView() {
    // Stops the player while shown_ still holds the open file that its source names.
    clearMedia();
    // Closing a document reports a status change: not to a view half gone.
    if (pdf_) pdf_->disconnect(this);
}

QWidget* PreviewView::currentPage() const { return pages_->currentWidget(); }

void PreviewView::setPath(const QString& path) {
    path_ = path;
    // With path A read as generation 1 and B asked for as 2, A's late answer carries 1, differs
    // from generation_ and is dropped.
    const uint64_t generation = ++generation_;
    clearMedia();
    if (pdf_) {
        // Disconnected first, so that closing the document cannot call back into this view. The
        // PDF page lets go of it below, before the deferred delete runs.
        pdf_->disconnect(this);
        pdf_->deleteLater();
        pdf_ = nullptr;
        static_cast<QPdfView*>(pdfPage_)->setDocument(nullptr);
    }
    // Nothing to read. The new generation already voids a read still under way, and showIcon emits
    // no ready() for an empty path, so ready_ is set here.
    if (path.isEmpty()) {
        shown_ = {};
        showIcon({});
        ready_ = true;
        return;
    }
    ready_ = false;
    pages_->setCurrentWidget(loading_);
    // Images decode to at most the screen's size; the view scales from there.
    QSize fit = size().expandedTo(QSize(1024, 768)) * devicePixelRatioF();
    // The first function runs off the GUI thread, so it captures copies of the path and the size
    // and never touches the view. The second one works on the widgets.
    previewReads().call<std::shared_ptr<PreviewContent>>(
        this, [path, fit] { return std::make_shared<PreviewContent>(loadPreviewContent(path, fit)); },
        [this, generation](std::shared_ptr<PreviewContent> content) {
            if (generation != generation_) return;  // a newer path is on its way
            display(std::move(*content));
        });
}

void PreviewView::display(PreviewContent content) {
    shown_ = std::move(content);
    // Image and text are complete at once and reach the end. The other kinds return early, because
    // their own methods set ready_ and emit ready(), for a PDF only once the document has settled.
    switch (shown_.kind) {
    case Kind::image:
        static_cast<ImageCanvas*>(image_)->setImage(shown_.image);
        pages_->setCurrentWidget(image_);
        break;
    case Kind::text:
        text_->setPlainText(shown_.text);
        textNote_->setVisible(shown_.truncated);
        pages_->setCurrentWidget(textPage_);
        break;
    case Kind::pdf:
        return showPdf();
    case Kind::media:
        return showMedia();
    case Kind::link:
    case Kind::icon:
        return showIcon(shown_.reason);
    }
    ready_ = true;
    emit ready();
}

void PreviewView::showPdf() {
    pdf_ = new QPdfDocument(this);
    // A child of the document, so the buffer lives as long as the document that reads from it.
    auto* buffer = new QBuffer(pdf_);
    buffer->setData(shown_.data);
    buffer->open(QIODevice::ReadOnly);
    // The buffer shares these bytes; clearing this reference keeps the whole file from staying in
    // memory after the document is gone.
    shown_.data.clear();
    auto settle = [this, document = pdf_] {
        // A status of an earlier document must not change the page of the current one.
        if (document != pdf_) return;
        const auto status = pdf_->status();
        if (status == QPdfDocument::Status::Loading || status == QPdfDocument::Status::Null ||
            status == QPdfDocument::Status::Unloading)
            return;
        if (status == QPdfDocument::Status::Ready && pdf_->pageCount() > 0) {
            static_cast<QPdfView*>(pdfPage_)->setDocument(pdf_);
            pages_->setCurrentWidget(pdfPage_);
            ready_ = true;
            emit ready();
            return;
        }
        const QString reason = pdf_->error() == QPdfDocument::Error::IncorrectPassword
                                   ? tr("The document is protected by a password.")
                                   : tr("The document cannot be read.");
        pdf_->disconnect(this);
        pdf_->deleteLater();
        // Null also ends a second call for the same document, since document no longer equals
        // pdf_.
        pdf_ = nullptr;
        showIcon(reason);
    };
    connect(pdf_, &QPdfDocument::statusChanged, this, settle);
    pdf_->load(buffer);
    settle();
}

void PreviewView::showMedia() {
    player_ = new QMediaPlayer(this);
    // player_ is already set here; showIcon clears it because the kind is still media.
    if (!player_->isAvailable()) return showIcon(tr("No media playback is installed."));
    auto* audio = new QAudioOutput(player_);
    player_->setAudioOutput(audio);
    player_->setVideoOutput(static_cast<QVideoWidget*>(video_));
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
        // After a fallback the kind is icon, so a later error does not replace the first reason.
        if (shown_.kind == Kind::media) showIcon(text.isEmpty() ? tr("The media cannot be played.") : text);
    });
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        play_->setText(state == QMediaPlayer::PlayingState ? tr("Pause") : tr("Play"));
    });
    player_->setSource(QUrl::fromLocalFile(QString("/proc/self/fd/%1").arg(shown_.file->get())));
    if (autostart_) player_->play();
    pages_->setCurrentWidget(mediaPage_);
    ready_ = true;
    emit ready();
}

// Does nothing without a player. The delete is deferred because this can run inside the player's
// own errorOccurred signal.
void PreviewView::clearMedia() {
    if (!player_) return;
    player_->stop();
    player_->setSource({});
    player_->deleteLater();
    player_ = nullptr;
}

void PreviewView::showIcon(const QString& reason) {
    const bool media = shown_.kind == Kind::media;
    if (media) clearMedia();
    // A link keeps its kind, so the note below names its target instead of a reason.
    if (shown_.kind != Kind::link) shown_.kind = Kind::icon;
    shown_.reason = reason;
    // Only after clearMedia: the player's source is this descriptor's number under /proc/self/fd.
    shown_.file.reset();
    icon_->setEntry(shown_.path, shown_.entryType, false);
    iconName_->setText(shown_.name);
    iconKind_->setText(shown_.typeText);
    // Unknown sizes (-1) and entries other than files show none; an empty file still shows its 0.
    iconSize_->setText(shown_.size >= 0 && shown_.entryType == DiffResult::EntryType::file
                           ? QString::fromStdString(byteCountText(shown_.size))
                           : QString());
    iconNote_->setText(shown_.kind == Kind::link ? tr("Link to %1").arg(shown_.text) : reason);
    pages_->setCurrentWidget(iconPage_);
    if (path_.isEmpty()) return;
    ready_ = true;
    emit ready();
}

}  // namespace tr::app
