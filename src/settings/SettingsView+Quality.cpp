// The Quality tab: the level slider with its captions and texts, the speed row, camera recordings.
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include "core/AppConfig.h"
#include "settings/SettingsControls.h"
#include "settings/SettingsView.h"
#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::settings {

using ui::Theme::TextStyle;

namespace {

QGroupBox* section(const QString& header, QWidget* parent) {
    auto* box = new QGroupBox(header, parent);
    box->setFlat(false);
    return box;
}
} // namespace

// Builds the tab once and stores the widgets that change later in quality_. Labels and buttons
// whose text depends on the model are left blank here, and refreshQuality() fills them. That
// method uses the quality_ pointers without a check, so this one has to run first; the constructor
// ensures it by building the tabs before its first refresh().
QWidget* SettingsView::qualityTab() {
    // Made without a parent, because the tab widget takes ownership when the constructor passes
    // the result to addTab().
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);
    AppConfig& config = model_->config();

    // Picture quality
    auto* picture = section(QStringLiteral("Picture quality"), form);
    auto* pictureColumn = new QVBoxLayout(picture);
    pictureColumn->setSpacing(8);
    pictureColumn->setContentsMargins(12, 16, 12, 12);
    auto* slider = new QSlider(Qt::Horizontal, picture);
    slider->setRange(0, 3);
    slider->setPageStep(1);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setAccessibleName(QStringLiteral("Picture quality"));
    // Every value the slider reports while it moves is written at once.
    connect(slider, &QSlider::valueChanged, model_, [this](int value) { model_->setSliderValue(value); });
    quality_.slider = slider;
    pictureColumn->addWidget(slider);
    auto* captions = new QHBoxLayout;
    captions->setSpacing(0);
    for (const QualityLevel::Value level : QualityLevel::allCases) {
        auto* caption = new QLabel(QualityLevel(level).name(), picture);
        caption->setFont(ui::Theme::font(TextStyle::caption));
        // Within its cell, fast is pushed to the left edge and best to the right, while the levels
        // between are centred.
        caption->setAlignment(level == QualityLevel::fast   ? Qt::AlignLeft
                              : level == QualityLevel::best ? Qt::AlignRight
                                                            : Qt::AlignHCenter);
        caption->setAccessibleName(QString()); // the slider's value says it
        // The same stretch for each caption, together with the zero spacing above, shares the
        // slider's width out evenly.
        captions->addWidget(caption, 1);
        // The position in this list matters: refreshQuality() compares it with the level's raw
        // value to find the caption to highlight, so captions have to be appended in raw value
        // order.
        quality_.captions.append(caption);
    }
    pictureColumn->addLayout(captions);
    quality_.description = new QLabel(picture);
    quality_.description->setWordWrap(true);
    quality_.description->setFont(ui::Theme::font(TextStyle::callout));
    ui::setTextColour(quality_.description, ui::Theme::secondaryText());
    pictureColumn->addWidget(quality_.description);
    quality_.companionNote = new QLabel(SettingsModel::kCompanionNote, picture);
    quality_.companionNote->setWordWrap(true);
    quality_.companionNote->setFont(ui::Theme::font(TextStyle::caption));
    ui::setTextColour(quality_.companionNote, ui::Theme::secondaryText());
    pictureColumn->addWidget(quality_.companionNote);
    quality_.rerank = new SettingToggle(
        QStringLiteral("Update titles already in Plex"),
        QStringLiteral("Switch existing titles to the release that fits the new level. Otherwise only titles added "
                       "from now on use it."),
        config.rerankExisting(), picture);
    // The toggle writes straight to the config rather than through a model method.
    // refreshQuality() reads the same config object back through the model.
    connect(quality_.rerank, &SettingToggle::toggled, &config, &AppConfig::setRerankExisting);
    pictureColumn->addSpacing(4);
    pictureColumn->addWidget(quality_.rerank);
    column->addWidget(picture);

    // The speed row
    auto* speed = section(QString(), form);
    auto* speedRow = new QHBoxLayout(speed);
    speedRow->setContentsMargins(12, 12, 12, 12);
    auto* speedTexts = new QVBoxLayout;
    speedTexts->setSpacing(2);
    speedTexts->addWidget(new QLabel(QStringLiteral("Real-Debrid speed"), speed));
    quality_.speedStatus = new QLabel(speed);
    quality_.speedStatus->setWordWrap(true);
    quality_.speedStatus->setFont(ui::Theme::font(TextStyle::caption));
    ui::setTextColour(quality_.speedStatus, ui::Theme::secondaryText());
    speedTexts->addWidget(quality_.speedStatus);
    // The texts take all the spare width and the two buttons keep their natural size. The buttons
    // are aligned to the top so that they stay level with the first line when the status wraps.
    speedRow->addLayout(speedTexts, 1);
    // Has no text yet: refreshQuality() names the level on it, or hides it when there is nothing
    // to suggest.
    quality_.use = new QPushButton(speed);
    connect(quality_.use, &QPushButton::clicked, model_, &SettingsModel::useRecommended);
    speedRow->addWidget(quality_.use, 0, Qt::AlignTop);
    quality_.check = new QPushButton(speed);
    connect(quality_.check, &QPushButton::clicked, model_, &SettingsModel::checkSpeed);
    speedRow->addWidget(quality_.check, 0, Qt::AlignTop);
    column->addWidget(speed);

    // Sources
    auto* sources = section(QStringLiteral("Sources"), form);
    auto* sourcesColumn = new QVBoxLayout(sources);
    sourcesColumn->setContentsMargins(12, 16, 12, 12);
    quality_.allowTS = new SettingToggle(
        QStringLiteral("Allow camera recordings"),
        QStringLiteral("Films recorded in a cinema with a camera. Poor picture and sound, sometimes the only copy of "
                       "a new release."),
        config.allowTS(), sources);
    connect(quality_.allowTS, &SettingToggle::toggled, &config, &AppConfig::setAllowTS);
    sourcesColumn->addWidget(quality_.allowTS);
    column->addWidget(sources);
    // Takes up the height left over when the form is shorter than the window, so the groups stay
    // together at the top.
    column->addStretch(1);
    // Comes after the form has its layout, since QScrollArea needs the layout in place to size the
    // widget properly. The scroll area owns the form from here on.
    scroll->setWidget(form);
    return scroll;
}

// Copies the model's current state into the widgets of the tab. It runs at the end of construction
// and again on each changed() from the model, so it sets every value afresh and does not depend on
// what was shown before.
void SettingsView::refreshQuality() {
    SettingsModel& m = *model_;
    Quality& q = quality_;
    const QualityLevel level = m.level();
    {
        // Without the blocker, setValue() would emit valueChanged and the connection made in
        // qualityTab() would send the value back to the model as if the user had moved the slider.
        // For example, a model going from 1 to 2 would at once receive setSliderValue(2). The
        // inner braces lift the block as soon as the value is set.
        const QSignalBlocker quiet(q.slider);
        q.slider->setValue(int(m.sliderValue()));
    }
    q.slider->setAccessibleDescription(level.name());
    // The caption at the level's raw value gets the primary colour and the rest the secondary one.
    // With raw value 2 the third caption stands out. The others are recoloured too, which clears
    // the previous highlight.
    for (int i = 0; i < q.captions.size(); ++i)
        ui::setTextColour(q.captions[i], i == level.rawValue() ? ui::Theme::primaryText() : ui::Theme::secondaryText());
    q.description->setText(SettingsModel::levelDescription(level));
    q.companionNote->setVisible(m.companionNoteShown());
    q.rerank->setOn(m.config().rerankExisting());
    q.allowTS->setOn(m.config().allowTS());
    q.speedStatus->setText(m.speedStatus());
    const std::optional<QualityLevel> use = m.useLevel();
    // An empty optional means there is no level to offer: the button is hidden and its old text
    // stays unseen until a later refresh replaces it.
    q.use->setVisible(use.has_value());
    if (use) q.use->setText(QStringLiteral("Use ") + use->name());
    q.check->setText(m.checkTitle());
    q.check->setEnabled(m.checkEnabled());
    q.check->setToolTip(m.checkTooltip());
}

} // namespace qm::settings
