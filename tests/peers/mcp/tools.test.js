// The nine tools through the official SDK, against a running `sk-core serve` signed in to the fake
// server's demo data: each with its answer and its refusals, checked against the server's files
// and the local ones afterwards.

import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { mkdir, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { World, call, demo, ok, refused } from './harness.js';

const bytes = (text) => Buffer.byteLength(text);
const kMiB = 1024 * 1024;

describe('the agent tools against a running service', () => {
  let world;
  let agent;
  let out;
  let up;
  before(async () => {
    world = await World.start();
    agent = await world.agent();
    // In the home folder: an agent reaches nothing outside it and the pairs' folders.
    out = path.join(world.home, 'out');
    up = path.join(world.home, 'up');
    await mkdir(out);
    await mkdir(up);
  });
  after(async () => world?.stop());

  // A table of calls and the answers they must give, each as sent.
  async function expectAll(cases) {
    for (const [name, args, expected] of cases) {
      assert.deepEqual(await call(agent, name, args), expected, `${name} ${JSON.stringify(args)}`);
    }
  }

  test('status, list and search', async () => {
    const status = await world.control('status');
    await expectAll([
      ['skerry_status', {}, ok(`Skerry ${status.version}\n${world.url}: ${demo.name}`)],
      ['skerry_list', {}, ok('Мой диск/\nОтдел продаж/\nДоступные мне/')],
      ['skerry_list', { path: '' }, ok('Мой диск/\nОтдел продаж/\nДоступные мне/')],
      ['skerry_list', { path: 5 }, ok('Мой диск/\nОтдел продаж/\nДоступные мне/')],
      ['skerry_list', { path: '/Мой диск//' }, ok(`Документы/\nФото/\nПлан.md\t${bytes(demo.plan)} Б`)],
      ['skerry_list', { path: 'Мой диск/План.md' }, ok(`План.md\t${bytes(demo.plan)} Б`)],
      ['skerry_list', { path: 'мой диск' }, refused('мой диск: не найдено «мой диск»')],
      ['skerry_list', { path: 'Мой диск/Нет' }, refused('Мой диск/Нет: не найдено «Нет»')],
      ['skerry_list', { path: 'Мой диск/План.md/x' }, refused('Мой диск/План.md/x: не найдено «x»')],
      ['skerry_search', { query: 'Заметки' }, ok(`Заметки.txt\t${bytes(demo.notes)} Б`)],
      ['skerry_search', { query: 'нет такого' }, ok('Ничего не найдено')],
      ['skerry_search', { query: '   ' }, refused('нужен q')],
      ['skerry_search', {}, refused('не указан параметр query')],
      ['skerry_search', { query: ['Заметки'] }, refused('не указан параметр query')],
      ['skerry_nope', {}, refused('нет инструмента skerry_nope')],
    ]);
  });

  test('read gives a text file whole and refuses the rest, leaving no temporary file', async () => {
    await expectAll([
      ['skerry_read', { path: 'Мой диск/Документы/Заметки.txt' }, ok(demo.notes)],
      ['skerry_read', { path: 'Мой диск/Документы' }, refused('Мой диск/Документы: это папка')],
      [
        'skerry_read',
        { path: 'Мой диск/Фото/Офис.png' },
        refused('Мой диск/Фото/Офис.png: не текст, используйте skerry_download'),
      ],
      ['skerry_read', { path: 'Мой диск/Нет.txt' }, refused('Мой диск/Нет.txt: не найдено «Нет.txt»')],
      ['skerry_read', {}, refused('не указан параметр path')],
      ['skerry_read', { path: 7 }, refused('не указан параметр path')],
    ]);
    assert.deepEqual(readdirSync(world.tmp), []);  // the agent server's temporary folder
  });

  test('read takes a file of exactly 1 MiB and refuses one byte more', async () => {
    const exact = 'a'.repeat(kMiB);
    await writeFile(path.join(up, 'ровно.txt'), exact);
    await writeFile(path.join(up, 'больше.txt'), exact + 'b');
    for (const name of ['ровно.txt', 'больше.txt']) {
      assert.deepEqual(
        await call(agent, 'skerry_upload', { local: path.join(up, name), folder: 'Мой диск' }),
        ok('Загружено в Мой диск'),
      );
    }
    await expectAll([
      ['skerry_read', { path: 'Мой диск/ровно.txt' }, ok(exact)],
      [
        'skerry_read',
        { path: 'Мой диск/больше.txt' },
        refused('Мой диск/больше.txt: файл 1048577 Б, больше предела 1 МБ, используйте skerry_download'),
      ],
    ]);
    assert.deepEqual(readdirSync(world.tmp), []);  // the agent server's temporary folder
  });

  test('download writes a new file at an absolute path and nothing else', async () => {
    const target = path.join(out, 'Заметки.txt');
    await expectAll([
      [
        'skerry_download',
        { path: 'Мой диск/Документы/Заметки.txt', local: target },
        ok(`Скачано: ${target} (${bytes(demo.notes)} Б)`),
      ],
    ]);
    assert.equal(readFileSync(target, 'utf8'), demo.notes);

    // The local path is checked before the server path is looked up.
    await expectAll([
      ['skerry_download', { path: 'Нет/такого', local: 'out/x.txt' }, refused('out/x.txt: нужен абсолютный путь')],
      ['skerry_download', { path: 'Мой диск/План.md', local: '' }, refused('не указан параметр local')],
      ['skerry_download', { local: target }, refused('не указан параметр path')],
      [
        'skerry_download',
        { path: 'Мой диск/Документы', local: path.join(out, 'Документы') },
        refused('Мой диск/Документы: это папка, нужен файл'),
      ],
    ]);
    assert.deepEqual(readdirSync(out), ['Заметки.txt']);

    // An agent never replaces a file nor writes through a link, even one that leads nowhere yet:
    // it is told, with the file's name, and picks another.
    const dangling = path.join(out, 'ссылка.txt');
    const beyond = path.join(world.dir, 'beyond.txt');
    await symlink(beyond, dangling);
    for (const local of [target, dangling]) {
      const answer = await call(agent, 'skerry_download', { path: 'Мой диск/План.md', local });
      assert.equal(answer.isError, true, JSON.stringify(answer));
      assert.ok(answer.content[0].text.includes(local), answer.content[0].text);
    }
    assert.equal(readFileSync(target, 'utf8'), demo.notes);
    assert.equal(existsSync(beyond), false);
  });

  test('upload stores a local file, a taken name as a numbered copy, and refuses the rest', async () => {
    const source = path.join(up, 'новый.txt');
    await writeFile(source, 'привет');
    await expectAll([
      ['skerry_upload', { local: source, folder: 'Мой диск/Документы' }, ok('Загружено в Мой диск/Документы')],
      ['skerry_list', { path: 'Мой диск/Документы/новый.txt' }, ok(`новый.txt\t${bytes('привет')} Б`)],
      ['skerry_upload', { local: source, folder: 'Мой диск/Документы' }, ok('Загружено в Мой диск/Документы')],
    ]);
    const listed = (await call(agent, 'skerry_list', { path: 'Мой диск/Документы' })).content[0].text;
    assert.equal(listed.split('\n').filter((line) => line.startsWith('новый')).length, 2, listed);

    const missing = path.join(up, 'нет.txt');
    const virus = path.join(up, 'вирус.exe');
    await writeFile(virus, 'MZ');
    await expectAll([
      ['skerry_upload', { local: 'up/новый.txt', folder: 'Мой диск' }, refused('up/новый.txt: нужен абсолютный путь')],
      ['skerry_upload', { local: missing, folder: 'Мой диск' }, refused(`${missing}: нет такого файла`)],
      ['skerry_upload', { local: up, folder: 'Мой диск' }, refused(`${up}: нет такого файла`)],
      ['skerry_upload', { local: source }, refused('не указан параметр folder')],
      ['skerry_upload', { local: source, folder: 'Мой диск/План.md' }, refused('Мой диск/План.md: это не папка')],
      ['skerry_upload', { local: source, folder: 'Мой диск/Нет' }, refused('Мой диск/Нет: не найдено «Нет»')],
      // The organisation's upload gates hold for agents as for everyone.
      ['skerry_upload', { local: virus, folder: 'Мой диск' }, refused('вирус.exe: загрузка запрещена политикой')],
    ]);

    // A link is not followed, whatever it leads to.
    const link = path.join(up, 'ссылка.txt');
    await symlink(source, link);
    const linked = await call(agent, 'skerry_upload', { local: link, folder: 'Мой диск' });
    assert.equal(linked.isError, true, JSON.stringify(linked));
    assert.ok(linked.content[0].text.includes(link), linked.content[0].text);
    const root = (await call(agent, 'skerry_list', { path: 'Мой диск' })).content[0].text;
    assert.ok(!root.includes('ссылка.txt') && !root.includes('вирус.exe'), root);
  });

  test('only the home folder less its hidden folders and ~/Library is open to uploads and downloads', async () => {
    const home = world.home;
    await mkdir(path.join(home, '.ssh'), { recursive: true });
    await writeFile(path.join(home, '.ssh', 'id_ed25519'), 'private key');
    await mkdir(path.join(home, 'Documents'), { recursive: true });
    // A folder that is a link into a closed one is closed too.
    await symlink(path.join(home, '.ssh'), path.join(home, 'Documents', 'keys'));
    const closed = (local) =>
      refused(`${local}: вне мест, открытых агентам: домашний каталог ${home} без скрытых папок и ~/Library`);
    // Credentials outside the home folder, as a Kerberos ticket cache in /tmp, and a folder of the
    // home that is a link out of it.
    const ticket = path.join(world.dir, `krb5cc_${process.getuid()}`);
    await writeFile(ticket, 'kerberos ticket');
    await symlink(world.dir, path.join(home, 'Documents', 'out'));
    const uploads = [
      ticket,
      path.join(home, 'Documents', 'out', path.basename(ticket)),
      `/proc/${process.pid}/environ`,
      path.join(home, '.ssh', 'id_ed25519'),
      path.join(world.root, 'settings.json'),
      `${home}/Documents/../.ssh/id_ed25519`,
      path.join(home, 'Documents', 'keys', 'id_ed25519'),
    ];
    const downloads = [
      path.join(world.dir, 'planted.txt'),
      path.join(home, 'Documents', 'out', 'planted.txt'),
      path.join(home, '.config', 'autostart', 'agent.desktop'),
      path.join(home, '.bash_profile'),
      path.join(home, 'Library', 'LaunchAgents', 'agent.plist'),
      path.join(world.root, 'cache', 'planted'),
    ];
    await expectAll([
      ...uploads.map((local) => ['skerry_upload', { local, folder: 'Мой диск' }, closed(local)]),
      ...downloads.map((local) => ['skerry_download', { path: 'Мой диск/План.md', local }, closed(local)]),
    ]);
    for (const local of downloads) assert.equal(existsSync(local), false, local);
    const root = (await call(agent, 'skerry_list', { path: 'Мой диск' })).content[0].text;
    assert.ok(!root.includes('id_ed25519') && !root.includes('settings.json') && !root.includes('krb5cc'), root);

    // Ordinary folders of the home folder stay open.
    const target = path.join(home, 'Documents', 'План.md');
    await expectAll([
      ['skerry_download', { path: 'Мой диск/План.md', local: target }, ok(`Скачано: ${target} (${bytes(demo.plan)} Б)`)],
    ]);
    assert.equal(readFileSync(target, 'utf8'), demo.plan);
  });

  test('mkdir, move and trash change the server, and refuse the places and bad targets', async () => {
    await expectAll([
      ['skerry_mkdir', { folder: 'Мой диск', name: 'Архив' }, ok('Создана папка Мой диск/Архив')],
      ['skerry_list', { path: 'Мой диск/Архив' }, ok('Папка пуста')],
      ['skerry_mkdir', {}, refused('не указан параметр folder')],
      ['skerry_mkdir', { folder: 'Мой диск', name: 42 }, refused('не указан параметр name')],
      ['skerry_mkdir', { folder: 'Мой диск/План.md', name: 'x' }, refused('Мой диск/План.md: это не папка')],

      ['skerry_move', { path: 'Мой диск/План.md', to: 'Мой диск/Архив' }, ok('Перенесено в Мой диск/Архив')],
      ['skerry_list', { path: 'Мой диск/Архив' }, ok(`План.md\t${bytes(demo.plan)} Б`)],
      ['skerry_list', { path: 'Мой диск/План.md' }, refused('Мой диск/План.md: не найдено «План.md»')],
      [
        'skerry_move',
        { path: 'Мой диск/Архив/План.md', to: 'Мой диск/Фото/Офис.png' },
        refused('Мой диск/Фото/Офис.png: это не папка'),
      ],
      ['skerry_move', { path: 'Мой диск/Архив/План.md' }, refused('не указан параметр to')],

      ['skerry_trash', { path: 'Мой диск/Архив/План.md' }, ok('В корзине: Мой диск/Архив/План.md')],
      ['skerry_list', { path: 'Мой диск/Архив' }, ok('Папка пуста')],
      [
        'skerry_trash',
        { path: 'Мой диск/Архив/План.md' },
        refused('Мой диск/Архив/План.md: не найдено «План.md»'),
      ],
      ['skerry_trash', { path: '' }, refused('не указан параметр path')],
    ]);
    // A place is no item: moving or trashing one is refused before anything is sent, and the
    // places stay as they were.
    for (const [name, args] of [
      ['skerry_move', { path: 'Мой диск', to: 'Мой диск/Архив' }],
      ['skerry_trash', { path: 'Отдел продаж' }],
    ]) {
      assert.deepEqual(await call(agent, name, args), refused('место верхнего уровня менять нельзя'), name);
    }
    assert.deepEqual(await call(agent, 'skerry_list', {}), ok('Мой диск/\nОтдел продаж/\nДоступные мне/'));
    const trash = await world.control('trash_list');
    assert.ok(JSON.stringify(trash).includes('План.md'), JSON.stringify(trash));
  });
});
