/*
 * Builds the share-invitation dialog and the digits-only limit field it uses, and turns the
 * controls into ShareCreateOptions. The role box seeds m_permissions with that role's preset. The
 * detailed switches change that map one key at a time, and chooseRole replaces it whole. Each edit
 * of a limit, a switch or the expiry runs refreshControls, which redraws the switches from
 * m_permissions, shows or hides the dependent fields and enables Create only while every ticked
 * limit holds a number within its bound. On Create, options() is stored in m_result before the
 * dialog is accepted.
 */
#include "sharing/create_invitation_dialog.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <limits>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "sharing/share_texts.h"

namespace pelmar {
namespace {

// Pixel width the scrolled content is fixed to, so the wrapped texts break at one width.
constexpr int kContentWidth = 440;
// 1024 × 1024 bytes; options() multiplies the MB fields by it.
constexpr qint64 kBytesPerMegabyte = 1'048'576;
constexpr qint64 kLargestCount = std::numeric_limits<qint64>::max();
// The largest MB count whose byte value still fits in qint64: (2^63 − 1) / 1,048,576 =
// 8,796,093,022,207, and that times 1,048,576 is 9,223,372,036,853,727,232, just under the
// maximum; one more MB would overflow.
constexpr qint64 kLargestMegabytes = std::numeric_limits<qint64>::max() / kBytesPerMegabyte;
constexpr qint64 kSecondsPerDay = 86'400;
// 3,650 × 86,400 s; the last day the expiry picker offers lies this far after now.
constexpr qint64 kLatestExpirySeconds = 315'360'000;

// Wrapping text used for every explanation, description and subtitle in the dialog.
L10nText* textView(const QString& text, QWidget* parent) {
    auto* view = new L10nText(text, parent);
    view->setWordWrap(true);
    return view;
}

// A heading that shows or hides the section under it; the section starts collapsed.
QWidget* collapsedSection(const QString& title, QWidget* content, QWidget* parent) {
    auto* section = new QWidget(parent);
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* toggle = new QToolButton(section);
    toggle->setText(AppStrings::current().literal(title));
    toggle->setCheckable(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    layout->addWidget(toggle);
    layout->addWidget(content);
    // Hidden here so the section starts collapsed, in step with the unchecked toggle and its right
    // arrow.
    content->setVisible(false);
    QObject::connect(toggle, &QToolButton::toggled, content, [toggle, content](bool open) {
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(open);
    });
    return section;
}

// The "switch" rows are plain checkboxes whose label goes through AppStrings::current().literal.
QCheckBox* switchRow(const QString& title, QWidget* parent) {
    return new QCheckBox(AppStrings::current().literal(title), parent);
}

}  // namespace

std::optional<qint64> parseWholeNumber(const QString& text) {
    // Trimmed first, so " 42 " gives 42, and a text of blanks gives none before any parsing.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    bool ok = false;
    // ok turns false for a text that is not a number and for one outside qint64, such as
    // "9223372036854775808"; both give none.
    const qint64 value = trimmed.toLongLong(&ok, 10);
    return ok ? std::optional(value) : std::nullopt;
}

QStringList parseExtensions(const QString& text) {
    QStringList extensions;
    // " PDF, ,docx " splits into " PDF", " " and "docx ", and yields ["pdf", "docx"].
    for (const QString& piece : text.split(u',')) {
        const QString extension = piece.trimmed().toLower();
        if (!extension.isEmpty()) {
            extensions.append(extension);
        }
    }
    return extensions;
}

OptionalNumberField::OptionalNumberField(const QString& label, const QString& explanation, bool ticked,
                                         const QString& text, QWidget* parent)
    : QWidget(parent),
      m_box(new QCheckBox(AppStrings::current().literal(label), this)),
      m_field(new QLineEdit(text, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_box);
    if (!explanation.isEmpty()) {
        layout->addWidget(textView(explanation, this));
    }
    auto* indented = new QHBoxLayout();
    // The field sits 28 px in from the checkbox, so it reads as belonging to it.
    indented->addSpacing(28);
    indented->addWidget(m_field);
    layout->addLayout(indented);
    m_field->setPlaceholderText(AppStrings::current().literal(label));
    // This only hints at a digit keyboard; the textEdited filter below is what drops the other
    // characters.
    m_field->setInputMethodHints(Qt::ImhDigitsOnly);
    // Anything but digits is dropped as it is typed or pasted.
    connect(m_field, &QLineEdit::textEdited, this, [this](const QString& typed) {
        QString digits;
        for (const QChar c : typed) {
            // Keeps ASCII 0–9 only. isDigit also accepts digits of other scripts, which the < 128
            // test drops, so pasting "1 000" leaves "1000".
            if (c.isDigit() && c.unicode() < 128) {
                digits.append(c);
            }
        }
        if (digits != typed) {
            // setText does not emit textEdited, so this does not re-enter the lambda. It does emit
            // textChanged, which reaches edited.
            m_field->setText(digits);
        }
    });
    // Every text change, typed or set, asks listeners to validate again.
    connect(m_field, &QLineEdit::textChanged, this, &OptionalNumberField::edited);
    m_box->setChecked(ticked);
    // Unticking only hides the field, so its text is still there when the box is ticked again.
    m_field->setVisible(ticked);
    connect(m_box, &QCheckBox::toggled, this, [this](bool on) {
        m_field->setVisible(on);
        emit edited();
    });
}

bool OptionalNumberField::ticked() const {
    return m_box->isChecked();
}

std::optional<qint64> OptionalNumberField::number() const {
    // Unticked gives none even when the field holds digits.
    return ticked() ? parseWholeNumber(m_field->text()) : std::nullopt;
}

bool OptionalNumberField::acceptable(qint64 largest) const {
    if (!ticked()) {
        return true;
    }
    const std::optional<qint64> value = number();
    // Ticked but empty or unparsable gives none here, which makes the field unacceptable and so
    // disables Create.
    return value && *value <= largest;
}

CreateInvitationDialog::CreateInvitationDialog(SharedFolder folder, QString deviceId, QWidget* parent)
    : QDialog(parent), m_folder(std::move(folder)), m_deviceId(std::move(deviceId)) {
    // Seeded from the default role, viewOnly, which is also the first item of the role box, so the
    // two agree before any choice.
    m_permissions = sharePermissionsFor(m_roleValue);
    setWindowTitle(shareText(QStringLiteral("Create share invitation"), QStringLiteral("공유 링크 만들기")));
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    content->setFixedWidth(kContentWidth);
    auto* layout = new QVBoxLayout(content);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    layout->addWidget(
        textView(shareText(QStringLiteral("Permission"), QStringLiteral("접근 권한")), content));
    m_role = new QComboBox(content);
    for (const ShareRole role : {ShareRole::viewOnly, ShareRole::submissionOnly, ShareRole::upload,
                                 ShareRole::edit, ShareRole::admin}) {
        // Each item carries int(role) as its data, and chooseRole reads the role back from it; the
        // order here only sets the display order.
        m_role->addItem(AppStrings::current().literal(shareRoleLabel(role)), int(role));
    }
    layout->addWidget(m_role);
    m_description = textView(QString(), content);
    layout->addWidget(m_description);

    // The use and user limits start ticked with 1; the advanced limits below start unticked and
    // empty.
    m_useLimit = new OptionalNumberField(
        shareText(QStringLiteral("Access/session count limit"), QStringLiteral("사용 횟수 제한")),
        shareText(QStringLiteral("Limits code redemption and browser sessions."),
                  QStringLiteral("코드 참여 및 브라우저 접속 세션의 총 횟수를 제한합니다.")),
        true, QStringLiteral("1"), content);
    m_userLimit = new OptionalNumberField(
        shareText(QStringLiteral("Unique user limit"), QStringLiteral("최대 사용자 수")),
        shareText(QStringLiteral("Limits distinct Pelmar accounts using this link."),
                  QStringLiteral("이 링크를 사용할 수 있는 서로 다른 Pelmar 계정 수입니다.")),
        true, QStringLiteral("1"), content);
    layout->addWidget(m_useLimit);
    layout->addWidget(m_userLimit);

    auto* advanced = new QWidget(content);
    auto* advancedLayout = new QVBoxLayout(advanced);
    m_deviceLimit = new OptionalNumberField(
        shareText(QStringLiteral("Devices per user"), QStringLiteral("사용자당 기기 수")), QString(), false,
        {}, advanced);
    m_uploadQuota = new OptionalNumberField(
        shareText(QStringLiteral("Upload quota (MB)"), QStringLiteral("업로드 용량 제한(MB)")), QString(),
        false, {}, advanced);
    m_browserFileSize = new OptionalNumberField(shareText(QStringLiteral("Maximum browser file size (MB)"),
                                                          QStringLiteral("브라우저 파일당 최대 크기(MB)")),
                                                QString(), false, {}, advanced);
    m_browserTransfer = switchRow(
        shareText(QStringLiteral("Allow browser transfer"), QStringLiteral("브라우저 공유 허용")), advanced);
    // Browser transfer starts on, so options() includes the device id unless the user turns it
    // off.
    m_browserTransfer->setChecked(true);
    m_limitExtensions = switchRow(
        shareText(QStringLiteral("Limit file extensions"), QStringLiteral("파일 확장자 제한")), advanced);
    m_extensions = new QLineEdit(advanced);
    m_extensions->setPlaceholderText(AppStrings::current().literal(QStringLiteral("pdf, docx, jpg")));
    m_extensions->setAccessibleName(AppStrings::current().literal(
        shareText(QStringLiteral("Allowed extensions"), QStringLiteral("허용할 확장자"))));
    m_requirePassword =
        switchRow(shareText(QStringLiteral("Require a password"), QStringLiteral("비밀번호 사용")), advanced);
    m_password = new QLineEdit(advanced);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(AppStrings::current().literal(
        shareText(QStringLiteral("Password (8+ characters)"), QStringLiteral("비밀번호(8자 이상)"))));
    advancedLayout->addWidget(m_deviceLimit);
    advancedLayout->addWidget(m_uploadQuota);
    advancedLayout->addWidget(m_browserFileSize);
    advancedLayout->addWidget(m_browserTransfer);
    advancedLayout->addWidget(textView(
        shareText(QStringLiteral("People without Pelmar can download or upload through the link."),
                  QStringLiteral("Pelmar가 없는 사람도 링크에서 다운로드하거나 업로드할 수 있습니다.")),
        advanced));
    advancedLayout->addWidget(m_limitExtensions);
    advancedLayout->addWidget(m_extensions);
    advancedLayout->addWidget(m_requirePassword);
    advancedLayout->addWidget(m_password);
    layout->addWidget(collapsedSection(
        shareText(QStringLiteral("Advanced options"), QStringLiteral("고급 옵션")), advanced, content));

    m_allowReshare =
        switchRow(shareText(QStringLiteral("Allow resharing"), QStringLiteral("다시 공유 허용")), content);
    layout->addWidget(m_allowReshare);

    auto* detailed = new QWidget(content);
    auto* detailedLayout = new QVBoxLayout(detailed);
    for (const QString& key : sharePermissionKeys()) {
        auto* toggle = switchRow(sharePermissionLabel(key), detailed);
        // Each switch is named after its key, and m_permissionSwitches pairs the two for
        // permissionSwitch and refreshControls.
        toggle->setObjectName(key);
        detailedLayout->addWidget(toggle);
        m_permissionSwitches.append({key, toggle});
        // Connected to clicked, not toggled: refreshControls calls setChecked on these switches,
        // which emits toggled but not clicked, so redrawing does not write back into
        // m_permissions.
        connect(toggle, &QCheckBox::clicked, this, [this, key](bool on) { switchPermission(key, on); });
    }
    layout->addWidget(collapsedSection(
        shareText(QStringLiteral("Detailed permissions"), QStringLiteral("세부 권한")), detailed, content));

    auto* expiryRow = new QHBoxLayout();
    auto* expiryText = new QVBoxLayout();
    expiryText->addWidget(
        textView(shareText(QStringLiteral("Expiration"), QStringLiteral("만료일")), content));
    m_expirySubtitle = textView(QString(), content);
    expiryText->addWidget(m_expirySubtitle);
    expiryRow->addLayout(expiryText, 1);
    auto* pick = new QToolButton(content);
    pick->setIcon(QIcon::fromTheme(QStringLiteral("x-office-calendar")));
    pick->setToolTip(AppStrings::current().literal(
        shareText(QStringLiteral("Select expiration"), QStringLiteral("만료일 선택"))));
    connect(pick, &QToolButton::clicked, this, &CreateInvitationDialog::pickExpiry);
    expiryRow->addWidget(pick);
    layout->addLayout(expiryRow);

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(
        AppStrings::current().literal(shareText(QStringLiteral("Cancel"), QStringLiteral("취소"))),
        QDialogButtonBox::RejectRole);
    m_create = buttons->addButton(
        AppStrings::current().literal(shareText(QStringLiteral("Create"), QStringLiteral("만들기"))),
        QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // Stores a result only while Create is enabled. It is taken before accept(), so result()
        // is filled by the time exec returns.
        if (m_create->isEnabled()) {
            m_result = options();
            accept();
        }
    });
    outer->addWidget(buttons);

    // activated fires on user choices only; a setCurrentIndex from code does not change
    // m_roleValue or the permissions.
    connect(m_role, &QComboBox::activated, this, &CreateInvitationDialog::chooseRole);
    for (OptionalNumberField* field :
         {m_useLimit, m_userLimit, m_deviceLimit, m_uploadQuota, m_browserFileSize}) {
        connect(field, &OptionalNumberField::edited, this, &CreateInvitationDialog::refreshControls);
    }
    for (QCheckBox* toggle : {m_browserTransfer, m_limitExtensions, m_requirePassword}) {
        connect(toggle, &QCheckBox::toggled, this, &CreateInvitationDialog::refreshControls);
    }
    // The first pass sets the description, switch states, field visibility and Create's state
    // before the dialog is shown.
    refreshControls();
}

QCheckBox* CreateInvitationDialog::permissionSwitch(const QString& key) const {
    // Linear search over the key/switch pairs; an unknown key gives nullptr.
    for (const auto& [name, toggle] : m_permissionSwitches) {
        if (name == key) {
            return toggle;
        }
    }
    return nullptr;
}

void CreateInvitationDialog::chooseRole(int index) {
    // A negative index selects no item, so the role stays as it was.
    if (index < 0) {
        return;
    }
    m_roleValue = ShareRole(m_role->itemData(index).toInt());
    // Replaces the whole map with the role's preset, discarding every switch the user had changed.
    m_permissions = sharePermissionsFor(m_roleValue);
    // Resharing is ticked for admin and cleared for every other role, whatever the user set
    // before.
    m_allowReshare->setChecked(m_roleValue == ShareRole::admin);
    refreshControls();
}

void CreateInvitationDialog::switchPermission(const QString& key, bool value) {
    // Writes the one key and redraws; the other keys keep their values.
    setSharePermission(m_permissions, key, value);
    refreshControls();
}

std::pair<QDate, QDate> CreateInvitationDialog::expiryDayRange(const QDateTime& now) {
    // The first day is the date one day after now and the last is the date 3,650 days after now;
    // at 23:30 the first day offered is tomorrow.
    return {now.addSecs(kSecondsPerDay).date(), now.addSecs(kLatestExpirySeconds).date()};
}

void CreateInvitationDialog::chooseExpiryDay(const QDate& day) {
    // The chosen day at 00:00 local time, so picking the first day offered expires at the start of
    // that day.
    m_expiry = QDateTime(day, QTime(0, 0), Qt::LocalTime);
    refreshControls();
}

void CreateInvitationDialog::pickExpiry() {
    // A modal picker on the stack; the calendar and buttons are its children and go with it when
    // the method returns.
    QDialog picker(this);
    auto* layout = new QVBoxLayout(&picker);
    auto* calendar = new QCalendarWidget(&picker);
    const auto [first, last] = expiryDayRange(QDateTime::currentDateTime());
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(QDate());
    layout->addWidget(calendar);
    // Activating a date, by double-click or Enter, accepts just as OK does.
    connect(calendar, &QCalendarWidget::activated, &picker, &QDialog::accept);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &picker);
    connect(buttons, &QDialogButtonBox::accepted, &picker, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &picker, &QDialog::reject);
    layout->addWidget(buttons);
    // Cancel, or OK without a valid selection, leaves m_expiry as it was.
    if (picker.exec() == QDialog::Accepted && calendar->selectedDate().isValid()) {
        chooseExpiryDay(calendar->selectedDate());
    }
}

void CreateInvitationDialog::refreshControls() {
    const bool admin = m_roleValue == ShareRole::admin;
    // Only viewOnly shows the first text; every other role shows the second.
    m_description->setSourceText(
        m_roleValue == ShareRole::viewOnly
            ? shareText(QStringLiteral("Files can be viewed and downloaded, but not changed."),
                        QStringLiteral("파일을 보고 다운로드할 수 있지만 변경할 수 없습니다."))
            : shareText(QStringLiteral("Files can be viewed, uploaded, and changed."),
                        QStringLiteral("파일을 보고 업로드하거나 변경할 수 있습니다.")));
    // Admin locks resharing and every detailed switch; the switches still show the admin preset.
    m_allowReshare->setEnabled(!admin);
    for (const auto& [key, toggle] : std::as_const(m_permissionSwitches)) {
        // A key with no value in the map shows unticked.
        toggle->setChecked(sharePermission(m_permissions, key).value_or(false));
        toggle->setEnabled(!admin);
    }
    m_extensions->setVisible(m_limitExtensions->isChecked());
    m_password->setVisible(m_requirePassword->isChecked());
    m_expirySubtitle->setSourceText(
        m_expiry ? m_expiry->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                 : shareText(QStringLiteral("No expiration"), QStringLiteral("만료 없음")));
    // The browser file size counts only while browser transfer is on. The two MB fields use the
    // smaller bound so options() can multiply without overflow; an upload quota of
    // 8,796,093,022,208 disables Create.
    const bool limitsValid =
        m_useLimit->acceptable(kLargestCount) && m_userLimit->acceptable(kLargestCount) &&
        m_deviceLimit->acceptable(kLargestCount) && m_uploadQuota->acceptable(kLargestMegabytes) &&
        (!m_browserTransfer->isChecked() || m_browserFileSize->acceptable(kLargestMegabytes));
    m_create->setEnabled(limitsValid);
}

ShareCreateOptions CreateInvitationDialog::options() const {
    ShareCreateOptions options;
    options.folder = m_folder;
    options.role = m_roleValue;
    if (m_expiry) {
        // Only a chosen expiry is set; without one, expiresAt is left as ShareCreateOptions starts
        // it.
        options.expiresAt = Timestamp::fromQDateTime(*m_expiry);
    }
    // An unticked limit, or one with empty text, gives none.
    options.maxUses = m_useLimit->number();
    options.maxUsers = m_userLimit->number();
    options.maxDevicesPerUser = m_deviceLimit->number();
    if (const std::optional<qint64> quota = m_uploadQuota->number()) {
        // 5 MB becomes 5 × 1,048,576 = 5,242,880 bytes.
        options.uploadQuotaBytes = *quota * kBytesPerMegabyte;
    }
    // The device id and the browser file size are sent only while browser transfer is on;
    // otherwise both are left unset.
    if (m_browserTransfer->isChecked()) {
        options.providerDeviceId = m_deviceId;
        if (const std::optional<qint64> size = m_browserFileSize->number()) {
            options.maxFileSizeBytes = *size * kBytesPerMegabyte;
        }
    }
    if (m_limitExtensions->isChecked()) {
        // With the switch on, an empty extension text still gives a list, an empty one.
        options.allowedExtensions = parseExtensions(m_extensions->text());
    }
    options.allowReshare = m_allowReshare->isChecked();
    // A ticked password switch with an empty field sends no password.
    if (m_requirePassword->isChecked() && !m_password->text().isEmpty()) {
        options.password = m_password->text();
    }
    // The map as it stands, including switch changes made since the last role choice.
    options.permissions = m_permissions;
    return options;
}

}  // namespace pelmar
