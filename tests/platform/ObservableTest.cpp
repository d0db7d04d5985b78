/*
 * Checks that assignAndNotify stores a value and emits the given signal only when the value
 * differs. Named supplies one signal carrying the new value and one without arguments, and signal
 * spies record the emissions.
 */
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "platform/Observable.h"

namespace {

class Named : public QObject {
    Q_OBJECT
  public:
    void setName(const QString& name) { qm::assignAndNotify(this, name_, name, &Named::nameChanged); }
    void setCount(int count) { qm::assignAndNotify(this, count_, count, &Named::countChanged); }
    QString name_;
    int count_ = 0;
  Q_SIGNALS:
    void nameChanged(const QString& name);
    void countChanged();
};

TEST(Observable, EmitsOnlyOnARealChange) {
    Named object;
    QSignalSpy names(&object, &Named::nameChanged);
    QSignalSpy counts(&object, &Named::countChanged);
    object.setName(QStringLiteral("a"));
    object.setName(QStringLiteral("a"));
    object.setName(QStringLiteral("b"));
    // count_ already starts at 0, so this emits nothing; only the change to 2 is recorded.
    object.setCount(0);
    object.setCount(2);
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(names.at(1).at(0).toString(), QStringLiteral("b"));
    EXPECT_EQ(counts.size(), 1);
    EXPECT_EQ(object.count_, 2);
}

} // namespace

#include "ObservableTest.moc"
