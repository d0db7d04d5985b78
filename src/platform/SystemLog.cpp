#include "platform/SystemLog.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QSet>
#include <QString>

#include <mutex>

#include "platform/RepeatedLines.h"

namespace qm {

namespace {

struct Filter {
    std::mutex mutex;
    RepeatedLines lines;
    QElapsedTimer clock;
    QtMessageHandler previous = nullptr;
    QSet<QByteArray> categories; // the names summaries are written under; kept for the process's life
};

Filter& filter() {
    static Filter* const instance = new Filter; // messages may come until the very end of the process
    return *instance;
}

// A message as one key: its level, its category and its text.
QString keyOf(QtMsgType type, const char* category, const QString& text) {
    return QString::number(int(type)) + u'\x1f' + QString::fromLatin1(category ? category : "default") +
           u'\x1f' + text;
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    Filter& f = filter();
    if (type == QtDebugMsg || type == QtFatalMsg) {
        f.previous(type, context, message);
        return;
    }
    struct Write {
        QtMsgType type;
        const char* category;
        QString text;
    };
    QList<Write> writes;
    {
        std::lock_guard lock(f.mutex);
        for (const RepeatedLines::Output& out :
             f.lines.pass(keyOf(type, context.category, message), Millis(f.clock.elapsed()))) {
            RepeatedLines::Output shown = out;
            shown.line = out.line.section(u'\x1f', 2);
            const QByteArray name = out.line.section(u'\x1f', 1, 1).toLatin1();
            const char* category = f.categories.insert(name)->constData();
            writes.append({QtMsgType(out.line.section(u'\x1f', 0, 0).toInt()), category, shown.text()});
        }
    }
    for (const Write& w : writes) {
        QMessageLogContext at(context.file, context.line, context.function, w.category);
        f.previous(w.type, at, w.text);
    }
}

} // namespace

void installSystemLogRepeatFilter() {
    Filter& f = filter();
    std::lock_guard lock(f.mutex);
    if (f.previous) return;
    f.clock.start();
    f.previous = qInstallMessageHandler(handle); // Qt's own handler when none was installed
}

} // namespace qm
