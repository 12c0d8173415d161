// One image of the photo viewer, filling its page on black: a spinner while the file is fetched, then
// the image fitted into the page with zoom (wheel) and pan (drag), its size at the bottom right, or
// the failure's text. Files are decoded on a worker thread, scaled down to what the page can show,
// and an image of more pixels than `kMaxPixels` is refused with a clear text instead of being
// decoded: a peer's original may be of any size.
#pragma once

#include <QCoroTask>
#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>
#include <variant>

class QGraphicsPixmapItem;
class QGraphicsView;
class QLabel;

namespace pelmar {

class ProgressSpinner;

class PhotoViewerPage : public QWidget {
    Q_OBJECT

  public:
    // 100 megapixels: about 400 MB decoded.
    static constexpr qint64 kMaxPixels = 100'000'000;

    explicit PhotoViewerPage(QWidget* parent = nullptr);

    // Decodes `path` on a worker, at most `box` large (the whole image when it is smaller), and shows
    // it with `sizeText` at the bottom right (none when empty).
    QCoro::Task<> showFile(QString path, QSize box, QString sizeText);
    void showError(const QString& text);

    bool loading() const { return m_loading; }
    bool showsImage() const;
    // The failure's text, empty while loading or once the image shows.
    QString errorText() const;
    QString sizeText() const;
    // The decoded image's size (after scaling), empty until shown.
    QSize imageSize() const { return m_imageSize; }
    // 1 when the image fits the page; the wheel zooms between 1 and 8.
    double zoom() const { return m_zoom; }
    void zoomBy(double factor);

    // The image file at most `box` large, or the reason it cannot be shown; any thread.
    static std::variant<QImage, QString> decode(const QString& path, QSize box);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void fit();

    bool m_loading = true;
    double m_zoom = 1.0;
    QSize m_imageSize;
    ProgressSpinner* m_spinner;
    QLabel* m_error;
    QLabel* m_size;
    QGraphicsView* m_view;
    QGraphicsPixmapItem* m_item = nullptr;
};

}  // namespace pelmar
