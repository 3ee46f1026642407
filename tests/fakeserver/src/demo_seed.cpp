/*
 * Fills an empty fake server through its public setters with the accounts, files, shares and
 * history of one demo organisation, then returns the credentials to sign in with. The order
 * matters, because later calls take ids or logins that earlier ones made: the tenant and the two
 * main users come first, then their folders and files, then everything hung on the report. The id
 * of the report runs through the whole seeding: it is a versioned file in a personal folder, the
 * target of a shortcut in the team storage and the subject of shares, links, comments and
 * notifications. Times are counted from the moment of seeding, so links stay current or expired
 * however late the demo is started.
 */
#include "demo_seed.h"

#include "demo_pictures.h"

#include <nlohmann/json.hpp>

#include "text.h"

namespace sk::fake {

namespace {

using nlohmann::json;

// The report is shared every way there is, so that the sharing pages have something to show:
// people, groups of both kinds, counterparties, links in each state and a history.
void seed_sharing(FakeServer& server, const std::string& report) {
  // Departments go in before the people, since set_department() throws for a path that
  // add_department() has not listed.
  server.add_department("/Компания/Бухгалтерия", "Бухгалтерия");
  // "/Компания/Продажи" is not listed: its teams hang under the company itself.
  server.add_department("/Компания/Продажи/Опт", "Оптовые продажи");
  server.add_department("/Компания/Продажи/Розница", "Розничные продажи");
  const struct {
    const char *login, *name, *department;
  } colleagues[] = {
      {"olga", "Ольга Васильева", "/Компания/Продажи/Опт"},
      {"pavel", "Павел Морозов", "/Компания/Продажи/Опт"},
      {"nina", "Нина Белова", "/Компания/Продажи/Опт"},
      {"oleg", "Олег Зайцев", "/Компания/Продажи/Опт"},
      {"dmitry", "Дмитрий Орлов", "/Компания/Бухгалтерия"},
      {"elena", "Елена Соколова", "/Компания/Бухгалтерия"},
      {"irina", "Ирина Новикова", "/Компания/Продажи/Розница"},
  };
  // Login, password and address are all built from the one login, so a new colleague needs a
  // single row in the table above. The department is a separate call because it is not part of the
  // spec given to add_user().
  for (const auto& c : colleagues) {
    UserSpec spec;
    spec.login = c.login;
    spec.password = std::string(c.login) + "-demo-1";
    spec.display_name = c.name;
    spec.email = std::string(c.login) + "@demo.skerry.test";
    spec.tenant = "demo.skerry.test";
    server.add_user(spec);
    server.set_department(c.login, c.department);
  }
  // This works only because seed_demo() has already added boris. He brings the wholesale team to
  // five people: olga, pavel, nina, oleg and himself, against a directory page of three.
  server.set_department("boris", "/Компания/Продажи/Опт");
  server.set_directory_page_size(3);  // the wholesale team runs over a page

  // The id is kept because the report is shared with this group below. The groups whose id is
  // dropped are there just to be found in the directory.
  const std::string heads = server.add_directory_group("Руководители", {"boris", "dmitry"});
  server.add_directory_group("Все сотрудники", {"anna", "boris", "olga", "dmitry"}, "sg:all");
  server.add_directory_group("Бухгалтерия", {"dmitry", "elena"});
  server.add_group("Продажи", {"anna", "boris"});
  const std::string office =
      server.add_group("Проектный офис", {"olga", "dmitry"}, {"Сергей Никитин", "Алла Громова"});
  server.add_group("Маркетинг", {"irina"}, {"Виктор Ершов"});
  const std::string romashka =
      server.add_counterparty("ООО «Ромашка»", {"Иван Иванов", "Мария Кузнецова"}, "7701234567");
  const std::string vector = server.add_counterparty("АО «Вектор»", {"Пётр Сидоров"}, "7812345678");
  // A counterparty without representatives, and without a third argument, for the case of an empty
  // list.
  server.add_counterparty("ИП Лебедев", {});

  server.share_with(report, server.user_id("boris"), "editor");
  server.share_with(report, server.user_id("olga"), "commenter");
  server.share_with(report, heads, "viewer");
  server.share_with(report, office, "viewer");
  server.join_group(office, "pavel");  // signed in after the share: the sync brings him in
  server.share_with(report, romashka, "viewer");
  // A single representative gets this share, not the whole counterparty as with the share before
  // it. add_counterparty() numbers representatives from 1 and appends "-r1", "-r2" to its own id,
  // so "-r1" is the first and here the sole person of the list.
  server.share_with(report, vector + "-r1", "editor");

  // Whole days from now as timestamp text; a negative count lies in the past. For example,
  // days(-2) is 48 hours ago.
  const auto days = [](int n) { return timestamp(Clock::now() + std::chrono::hours(24) * n); };
  // add_link() lays these fields over a new link with default values, so each call names just what
  // differs. This one is limited in every way at once: an expiry, a password and a code sent to
  // addresses of one domain.
  server.add_link(report, {{"name", "Для клиента"},
                           {"access", "download"},
                           {"expires_at", days(7)},
                           {"has_password", true},
                           {"email_code", {{"allowed", {"@romashka.ru"}}}},
                           {"opens", 12},
                           {"downloads", 4}});
  // An empty object changes nothing, which leaves a link with all its defaults.
  server.add_link(report, json::object());
  // Made 32 days ago and expired 2 days ago, so it shows as a link that lived for 30 days and has
  // run out.
  server.add_link(report, {{"name", "Старая ссылка"},
                           {"expires_at", days(-2)},
                           {"created_at", days(-32)},
                           {"opens", 3}});
  // The null is not stored: in a merge patch it removes the key, so this link has no "url" at all
  // while it waits. approve_link() tests for the missing key and makes the address then.
  server.add_link(report, {{"name", "На публикацию"},
                           {"access", "download"},
                           {"status", "pending_approval"},
                           {"approver_email", "boris@demo.skerry.test"},
                           {"url", nullptr}});

  // Passed for the events that carry no details.
  const json none = json::object();
  server.add_node_event(report, "share", "anna", {{"recipient", "Борис Петров"}});
  server.add_node_event(report, "link", "anna", {{"name", "Для клиента"}});
  server.add_node_event(report, "task.created", "anna", {{"text", "Согласовать отчёт"}});
  server.add_node_event(report, "share_change", "anna", {{"recipient", "Ольга Васильева"}});
  server.add_node_event(report, "task.done", "boris", none);
  server.add_node_event(report, "unlink", "anna", none);
}

// What people attached to the report, so that its details pages have something to show. No
// tags: the demo's organisation starts without any.
void seed_details(FakeServer& server, const std::string& report) {
  // The same day offset as in seed_sharing(), used here to spread the views over the last days.
  const auto days = [](int n) { return timestamp(Clock::now() + std::chrono::hours(24) * n); };
  server.add_comment(report, "boris", "Проверил цифры за третий квартал, всё сходится.");
  // The fourth argument is the time of an edit, so this comment of the three shows as edited.
  server.add_comment(report, "anna", "Спасибо! Добавлю раздел про расходы.", now_text());
  server.add_comment(report, "olga", "Можно приложить таблицу с разбивкой по месяцам?");
  server.add_views(report, "boris", 3, days(-2));
  server.add_views(report, "olga", 1, days(-1));
  // No time is given here. A count of two digits stands beside the small ones, and the view falls
  // later than the two dated before it.
  server.add_views(report, "dmitry", 21);
  server.set_subscription(report, "anna", {"version", "comment"}, {"email"});
}

}  // namespace

// Must run on a server that has none of these users yet. start() calls it last, once the server is
// listening, and keeps the returned credentials for demo_credentials(). The logins inside are also
// used as literals below, so renaming a user means changing both.
DemoCredentials seed_demo(FakeServer& server) {
  DemoCredentials creds{"anna", "anna-demo-1", "boris", "boris-demo-1", "123456"};
  server.add_tenant("demo.skerry.test", "ООО «Пример»");
  UserSpec anna;
  anna.login = creds.login;
  anna.password = creds.password;
  anna.display_name = "Анна Смирнова";
  anna.email = "anna@demo.skerry.test";
  anna.tenant = "demo.skerry.test";
  server.add_user(anna);
  // Copied from anna to keep the same tenant; every other field that was set for her is replaced,
  // and a second factor is added. Together the two cover sign-in with and without a code.
  UserSpec boris = anna;
  boris.login = creds.second_factor_login;
  boris.password = creds.second_factor_password;
  boris.display_name = "Борис Петров";
  boris.email = "boris@demo.skerry.test";
  boris.second_factor = creds.second_factor_code;
  server.add_user(boris);
  server.set_icon(demo_icon_png());
  server.set_photo(creds.login, demo_photo_png());

  const std::string home = server.root_of(server.personal_storage("anna"));
  const std::string docs = server.make_folder(home, "Документы");
  server.put_file(docs, "Заметки.txt", "Позвонить поставщику во вторник.\nСверить счета.\n");
  const std::string report =
      server.put_file(docs, "Отчёт 2024.docx", "PK\x03\x04 отчёт за год (тестовое содержимое)");
  // The report now has two versions, which gives its history something to list. The node id stays
  // the same, so all later calls can go on using it.
  server.put_version(report, "PK\x03\x04 отчёт за год, вторая редакция");
  const std::string photos = server.make_folder(home, "Фото");
  server.put_file(photos, "Офис.png", demo_landscape_png());
  server.put_file(photos, "Портрет.png", demo_photo_png());
  server.put_file(photos, "Логотип.png", demo_icon_png());
  server.put_file(photos, "Продажи.png", demo_chart_png());
  server.put_file(home, "План.md", "# План на квартал\n\n- запуск\n- отчёт\n");
  // The file is made first and then trashed by the id that put_file() returns, so the trash holds
  // a real node with content. The next line does the same with a folder.
  server.trash_node(server.put_file(home, "Старый план.md", "# План на прошлый квартал\n"));
  server.trash_node(server.make_folder(home, "Черновики 2023"));

  StorageSpec sales;
  sales.title = "Отдел продаж";
  sales.members = {"anna", "boris"};
  // 10 × 2^30 = 10737418240, which does not fit in 32 bits; hence the ull on the constant.
  sales.quota_limit = 10ull << 30;
  const std::string team = server.add_storage(sales);
  const std::string contracts = server.make_folder(server.root_of(team), "Договоры");
  server.put_file(contracts, "Договор №17.pdf", "%PDF-1.4\n% тестовый договор\n%%EOF\n");
  // The target lives in anna's personal storage while the shortcut sits in the team's, so the demo
  // has a shortcut that crosses storages.
  server.make_shortcut(contracts, report, "Отчёт 2024.docx");
  server.put_file(server.root_of(team), "Прайс.csv", "товар;цена\nстол;12000\nстул;4500\n");

  const std::string boris_home = server.root_of(server.personal_storage("boris"));
  const std::string draft =
      server.put_file(boris_home, "Черновик.txt", "Черновик письма клиенту\n");
  // A file in the personal storage of boris, opened to anna, gives her something under what others
  // shared. The first notification below points at the same node.
  server.add_share(draft, "anna", "editor");

  // Both calls need the report and the two users to exist; the first also adds olga and dmitry,
  // whom the second one uses for comments and views, so they cannot be swapped.
  seed_sharing(server, report);
  seed_details(server, report);
  const std::string ext = server.add_external("Файловый сервер", "smb");
  server.put_external_file(ext, "/Общие/readme.txt", "Общая папка отдела\n");
  // The folders need no calls of their own: for this path "/Общие" is already there and
  // "/Общие/Инструкции" is made on the way.
  server.put_external_file(ext, "/Общие/Инструкции/Вход в сеть.txt", "Логин — адрес почты\n");
  const std::string archive = server.add_external("Архив", "s3");
  server.put_external_file(archive, "/2022/Отчёт 2022.pdf", "%PDF-1.4\n% архив\n%%EOF\n");
  // The flag is set after the file is in place.
  server.set_external_read_only(archive);
  server.add_notification("anna", {{"kind", "shared_with_me"},
                                   {"title", "Черновик.txt"},
                                   {"text", "Борис Петров открыл вам доступ"},
                                   {"node_id", draft}});
  server.add_notification("anna", {{"kind", "comment"},
                                   {"title", "Отчёт 2024.docx"},
                                   {"text", "Ольга Васильева: Можно приложить таблицу?"},
                                   {"node_id", report}});
  server.add_notification("anna", {{"kind", "access_request"},
                                   {"title", "Отчёт 2024.docx"},
                                   {"text", "Павел Морозов просит доступ на редактирование"},
                                   {"action_required", true},
                                   {"node_id", report}});
  // Comes after every user has been added, because set_policy() records a change event for the
  // users that exist at that moment.
  server.set_policy({{"sync_allowed", true},
                     {"mount_allowed", true},
                     {"offline_allowed", true},
                     {"report_interval_s", 600},
                     {"upload", {{"forbidden_extensions", {"exe"}}}}});
  return creds;
}

}  // namespace sk::fake
