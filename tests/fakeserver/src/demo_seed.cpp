#include "demo_seed.h"

#include "demo_pictures.h"

#include <nlohmann/json.hpp>

namespace sk::fake {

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
  server.put_version(report, "PK\x03\x04 отчёт за год, вторая редакция");
  const std::string photos = server.make_folder(home, "Фото");
  server.put_file(photos, "Офис.png", demo_landscape_png());
  server.put_file(photos, "Портрет.png", demo_photo_png());
  server.put_file(photos, "Логотип.png", demo_icon_png());
  server.put_file(photos, "Продажи.png", demo_chart_png());
  server.put_file(home, "План.md", "# План на квартал\n\n- запуск\n- отчёт\n");

  StorageSpec sales;
  sales.title = "Отдел продаж";
  sales.members = {"anna", "boris"};
  sales.quota_limit = 10ull << 30;
  const std::string team = server.add_storage(sales);
  const std::string contracts = server.make_folder(server.root_of(team), "Договоры");
  server.put_file(contracts, "Договор №17.pdf", "%PDF-1.4\n% тестовый договор\n%%EOF\n");
  server.put_file(server.root_of(team), "Прайс.csv", "товар;цена\nстол;12000\nстул;4500\n");

  const std::string boris_home = server.root_of(server.personal_storage("boris"));
  const std::string draft =
      server.put_file(boris_home, "Черновик.txt", "Черновик письма клиенту\n");
  server.add_share(draft, "anna", "editor");

  server.add_group("Продажи", {"anna", "boris"});
  server.add_counterparty("ООО «Ромашка»", {"Иван Иванов", "Мария Кузнецова"});
  const std::string ext = server.add_external("Файловый сервер", "smb");
  server.put_external_file(ext, "/Общие/readme.txt", "Общая папка отдела\n");
  server.add_notification(
      "anna",
      {{"kind", "share"}, {"title", "Черновик.txt"}, {"text", "Борис Петров открыл вам доступ"}});
  server.set_policy({{"sync_allowed", true},
                     {"mount_allowed", true},
                     {"offline_allowed", true},
                     {"report_interval_s", 600},
                     {"upload", {{"forbidden_extensions", {"exe"}}}}});
  return creds;
}

}  // namespace sk::fake
