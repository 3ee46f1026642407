// The agent server as an agent application meets it through the official SDK: the handshake, the
// tool list with its schemas and hints, and tool calls while no service runs.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

import { World, call, refused, version } from './harness.js';

const serverPath = {
  type: 'string',
  description: 'Путь от места: Мой диск/Документы/отчёт.pdf',
};
const localPath = { type: 'string', description: 'Абсолютный путь на этом компьютере' };
const text = { type: 'string' };

function tool(name, description, properties, required, readOnly) {
  return {
    name,
    description,
    inputSchema: { type: 'object', properties, required },
    annotations: { readOnlyHint: readOnly, destructiveHint: name === 'skerry_trash' },
  };
}

const kTools = [
  tool('skerry_status', 'Состояние: сервер, учётная запись, место на диске Skerry.', {}, [], true),
  tool(
    'skerry_list',
    'Содержимое папки на корпоративном диске. Без пути: места верхнего уровня (Мой диск, диски команд).',
    { path: serverPath },
    [],
    true,
  ),
  tool(
    'skerry_search',
    'Поиск файлов и папок на корпоративном диске по имени и содержимому.',
    { query: text },
    ['query'],
    true,
  ),
  tool(
    'skerry_read',
    'Прочитать текстовый файл с корпоративного диска (до 1 МБ). Для остальных файлов: skerry_download.',
    { path: serverPath },
    ['path'],
    true,
  ),
  tool(
    'skerry_download',
    'Скачать файл с корпоративного диска на этот компьютер.',
    { path: serverPath, local: localPath },
    ['path', 'local'],
    false,
  ),
  tool(
    'skerry_upload',
    'Загрузить файл с этого компьютера в папку на корпоративном диске. Занятое имя: копия с номером.',
    { local: localPath, folder: serverPath },
    ['local', 'folder'],
    false,
  ),
  tool(
    'skerry_mkdir',
    'Создать папку внутри существующей папки на корпоративном диске.',
    { folder: serverPath, name: text },
    ['folder', 'name'],
    false,
  ),
  tool(
    'skerry_move',
    'Перенести файл или папку в другую папку на корпоративном диске.',
    { path: serverPath, to: serverPath },
    ['path', 'to'],
    false,
  ),
  tool(
    'skerry_trash',
    'Переместить файл или папку в корзину на корпоративном диске. Безвозвратно не удаляет.',
    { path: serverPath },
    ['path'],
    false,
  ),
];

// Neither the handshake nor the list needs the service; every tool call does.
describe('sk-core mcp without a running service', () => {
  let world;
  let agent;
  before(async () => {
    world = await World.start({ server: false, serve: false });
    agent = await world.agent();
  });
  after(async () => world?.stop());

  test('initialize names the server and offers tools only', () => {
    const reply = agent.received[0];
    assert.deepEqual(reply.result, {
      capabilities: { tools: {} },
      // The version the SDK asked for, sent back unchanged.
      protocolVersion: LATEST_PROTOCOL_VERSION,
      serverInfo: { name: 'skerry', version },
    });
    assert.deepEqual(agent.getServerVersion(), { name: 'skerry', version });
    assert.equal(agent.getInstructions(), undefined);
    assert.deepEqual(agent.getServerCapabilities(), { tools: {} });
  });

  test('the nine tools in their order with their schemas and hints', async () => {
    const listed = await agent.listTools();
    assert.deepEqual(
      listed.tools.map((t) => t.name),
      kTools.map((t) => t.name),
    );
    // As sent, before the SDK's schemas of results: no member more or less.
    const sent = agent.received.findLast((m) => 'result' in m).result;
    assert.deepEqual(sent, { tools: kTools });
    assert.deepEqual(
      sent.tools.filter((t) => t.annotations.destructiveHint).map((t) => t.name),
      ['skerry_trash'],
    );
  });

  test('a tool call, known or not, says the service is not running', async () => {
    for (const [name, args] of [
      ['skerry_status', {}],
      ['skerry_list', { path: 'Мой диск' }],
      ['skerry_trash', { path: 'Мой диск/План.md' }],
      ['skerry_nope', {}],
    ]) {
      assert.deepEqual(await call(agent, name, args), refused('служба Skerry не запущена'), name);
    }
    // Still serving: the failures were results, not the end of the process.
    assert.equal((await agent.listTools()).tools.length, 9);
    await agent.ping();
  });
});
