// The page frame and cards: what each view shows from what it is given.
#include "test_support/widget_application.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include "l10n/l10n_text.h"
#include "widgets/page_frame.h"

namespace pelmar {
namespace {

// Checks the page frame widgets through their object names and accessors. It covers the top bar's
// contents and order, the back button's signal, which parts an empty state builds, and how the
// brand title's name font follows the font around it. Cases that compare positions or widths call
// show() first, so the layouts assign real geometry.
TEST(PageFrameTest, TopBarEndsAtTheTitleWithoutActionsAndCarriesThemOtherwise) {
    DesktopPageScaffold bare(QStringLiteral("Devices"), new QLabel(QStringLiteral("body")));
    bare.resize(800, 500);
    bare.show();
    auto* bareBar = bare.findChild<QWidget*>(QStringLiteral("pageTopBar"));
    ASSERT_NE(bareBar, nullptr);
    // Back button and title only.
    EXPECT_EQ(bareBar->layout()->count(), 2);
    // The back button starts hidden.
    EXPECT_FALSE(bare.isBackVisible());
    EXPECT_EQ(bare.findChild<L10nText*>(QStringLiteral("pageTitle"))->text(), QStringLiteral("Devices"));

    auto* refresh = new QToolButton;
    DesktopPageScaffold withAction(QStringLiteral("Devices"), new QLabel, {refresh});
    withAction.resize(800, 500);
    withAction.show();
    auto* title = withAction.findChild<L10nText*>(QStringLiteral("pageTitle"));
    EXPECT_EQ(refresh->parentWidget(), withAction.findChild<QWidget*>(QStringLiteral("pageTopBar")));
    // Because the title stretches, the action sits to the right of it.
    EXPECT_GT(refresh->geometry().left(), title->geometry().right());
    EXPECT_GE(title->font().weight(), QFont::ExtraBold);

    // With the back button shown, as on a stack, one click arrives once as backRequested.
    int backs = 0;
    QObject::connect(&withAction, &DesktopPageScaffold::backRequested, [&] { ++backs; });
    withAction.setBackVisible(true);
    withAction.findChild<QToolButton*>(QStringLiteral("pageBack"))->click();
    EXPECT_EQ(backs, 1);
}

TEST(PageFrameTest, EmptyStateShowsOnlyWhatItIsGiven) {
    const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    DesktopEmptyState plain(icon, QStringLiteral("No folders yet"));
    // Without a message, only the title is an L10nText, and no button exists.
    EXPECT_EQ(plain.findChildren<L10nText*>().size(), 1);
    EXPECT_EQ(plain.messageText(), nullptr);
    EXPECT_TRUE(plain.findChildren<QAbstractButton*>().isEmpty());
    EXPECT_NE(plain.findChild<QLabel*>(QStringLiteral("emptyStateIcon")), nullptr);

    auto* add = new QPushButton(QStringLiteral("Add folder"));
    DesktopEmptyState full(icon, QStringLiteral("No folders yet"), QStringLiteral("Add a folder to start."),
                           add);
    // At 1200 px the window is far wider than the 524 px card, so only the cap can keep the title
    // narrow.
    full.resize(1200, 700);
    full.show();
    ASSERT_NE(full.messageText(), nullptr);
    EXPECT_EQ(full.messageText()->text(), QStringLiteral("Add a folder to start."));
    EXPECT_TRUE(add->isVisible());
    // However wide the window, the card's content stays narrow.
    EXPECT_LE(full.titleText()->width(), DesktopEmptyState::kMaximumContentWidth);
}

TEST(PageFrameTest, BrandTitleShowsTheSymbolAndTakesTheSurroundingSizeWhenNoneIsGiven) {
    QWidget around;
    QFont font = around.font();
    font.setPixelSize(23);
    around.setFont(font);
    auto* row = new QHBoxLayout(&around);
    auto* inherited = new PelmarBrandTitle(28);
    auto* sized = new PelmarBrandTitle(34, 20);
    row->addWidget(inherited);
    row->addWidget(sized);

    EXPECT_EQ(inherited->name()->text(), QStringLiteral("Pelmar"));
    // With no text size given, the name takes the 23 px set on its parent, and applyFont makes it
    // bold.
    EXPECT_EQ(inherited->name()->font().pixelSize(), 23);
    EXPECT_TRUE(inherited->name()->font().bold());
    // An explicit 20 px overrides the parent's size.
    EXPECT_EQ(sized->name()->font().pixelSize(), 20);
    EXPECT_EQ(inherited->logo()->size(), QSize(28, 28));
    EXPECT_EQ(sized->logo()->size(), QSize(34, 34));

    // The symbol is a real, square, drawn image.
    const QImage symbol(PelmarBrandTitle::kSymbolResource);
    // Loading by path only works because the brand titles built above registered the resource.
    ASSERT_EQ(symbol.size(), QSize(1024, 1024));
    EXPECT_EQ(symbol.pixelColor(512, 40).alpha(), 255);
    EXPECT_EQ(symbol.pixelColor(2, 2).alpha(), 0);
    EXPECT_FALSE(inherited->logo()->pixmap().isNull());

    // A later change of the surrounding font reaches the unsized title only.
    font.setPixelSize(15);
    // The font change reaches both titles: applyFont gives the unsized one 15 px and sets 20 px
    // again on the other.
    around.setFont(font);
    EXPECT_EQ(inherited->name()->font().pixelSize(), 15);
    EXPECT_EQ(sized->name()->font().pixelSize(), 20);
}

}  // namespace
}  // namespace pelmar
