// Linked into the start-up benchmark's two programs, and only there: once the
// first top-level window has painted, it writes one line to stdout and ends
// the process at once, so that the program's own main() stays as it ships.
//
//   painted=<CLOCK_MONOTONIC ns> hwm=<peak RSS, kB> rss=<RSS, kB> size=<W>x<H>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// VmHWM and VmRSS from /proc/self/status, in kB.
void Memory(long& hwm, long& rss) {
    hwm = rss = -1;
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return;
    }
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::sscanf(line, "VmHWM: %ld", &hwm);
        std::sscanf(line, "VmRSS: %ld", &rss);
    }
    std::fclose(f);
}

void Report(const QWidget* window) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long hwm = 0;
    long rss = 0;
    Memory(hwm, rss);
    char text[160];
    const int n = std::snprintf(text, sizeof text, "painted=%lld hwm=%ld rss=%ld size=%dx%d\n",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                                hwm, rss, window->width(), window->height());
    if (n > 0 && ::write(STDOUT_FILENO, text, static_cast<std::size_t>(n)) != n) {
        std::_Exit(2);
    }
    std::_Exit(0);
}

class FirstPaint : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !FSeen && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow()) {
            FSeen = true;
            // The window paints first and its children after it, all before
            // the frame is flushed; a queued call runs once that is done.
            auto* window = static_cast<QWidget*>(watched);
            QMetaObject::invokeMethod(
                this, [window] { Report(window); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool FSeen = false;
};

void Install() {
    QCoreApplication::instance()->installEventFilter(new FirstPaint(QCoreApplication::instance()));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(Install)
