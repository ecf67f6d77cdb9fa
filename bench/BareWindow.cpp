// The start-up benchmark's baseline: an empty Qt widget window, sized as the
// program's window is (BENCH_WINDOW_SIZE=WxH, which the driver learns from
// the program), shown the way the program shows its own.
#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int width = 465;
    int height = 417;
    if (const char* size = std::getenv("BENCH_WINDOW_SIZE"); size != nullptr) {
        std::sscanf(size, "%dx%d", &width, &height);
    }
    QWidget window;
    window.resize(width, height);
    window.show();
    return app.exec();
}
