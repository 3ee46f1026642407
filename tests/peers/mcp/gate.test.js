// The gate in front of every tool call: the user's switch and the organisation's policy, changed
// while one agent server keeps running, and nothing done on the server while the gate is shut.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { World, call, demo, ok, refused } from './harness.js';

const kSwitchedOff = 'доступ ИИ-агентов выключен, включить: настройки приложения или sk-core mcp on';
const kForbidden = 'администратор организации запретил доступ ИИ-агентов к диску';

// The demo data set's policy, to which the organisation's switch for agents is added.
const kDemoPolicy = {
  sync_allowed: true,
  mount_allowed: true,
  offline_allowed: true,
  report_interval_s: 600,
  upload: { forbidden_extensions: ['exe'] },
};

describe('the access gate of the agent tools', () => {
  let world;
  let agent;
  before(async () => {
    world = await World.start();
    agent = await world.agent();
  });
  after(async () => world?.stop());

  // One call of every tool, each of which would change or show something if it ran, and one of a
  // tool that does not exist: all must give `text`.
  async function everyCallGives(text) {
    const calls = [
      ['skerry_status', {}],
      ['skerry_list', { path: 'Мой диск' }],
      ['skerry_search', { query: 'План' }],
      ['skerry_read', { path: 'Мой диск/План.md' }],
      ['skerry_download', { path: 'Мой диск/План.md', local: `${world.dir}/План.md` }],
      ['skerry_upload', { local: world.caPath, folder: 'Мой диск' }],
      ['skerry_mkdir', { folder: 'Мой диск', name: 'Закрыто' }],
      ['skerry_move', { path: 'Мой диск/План.md', to: 'Мой диск/Фото' }],
      ['skerry_trash', { path: 'Мой диск/План.md' }],
      ['skerry_nope', {}],
    ];
    for (const [name, args] of calls) {
      assert.deepEqual(await call(agent, name, args), refused(text), name);
    }
  }

  const rootListing = `Документы/\nФото/\nПлан.md\t${Buffer.byteLength(demo.plan)} Б`;

  test("the user's switch", async () => {
    assert.deepEqual(await call(agent, 'skerry_list', { path: 'Мой диск' }), ok(rootListing));

    // Switched as a person does it on the command line.
    const off = await world.expectSk(['mcp', 'off']);
    assert.equal(off.out, 'Доступ ИИ-агентов: выключен\n');
    await everyCallGives(kSwitchedOff);

    const on = await world.expectSk(['mcp', 'on']);
    assert.equal(on.out, 'Доступ ИИ-агентов: включён\n');
    assert.deepEqual(await call(agent, 'skerry_list', { path: 'Мой диск' }), ok(rootListing));
  });

  test("the organisation's policy, which wins over the switch", async () => {
    await world.setPolicy({ ...kDemoPolicy, mcp_allowed: false });
    assert.deepEqual(await world.control('mcp_status'), { allowed: false, enabled: true });
    assert.equal(
      (await world.expectSk(['mcp', 'status'])).out,
      'Доступ ИИ-агентов: включён, запрещён организацией\n',
    );
    await everyCallGives(kForbidden);

    await world.control('mcp_set', { enabled: false });
    await everyCallGives(kForbidden);

    // Allowed again: the user's switch is what still holds the gate.
    await world.setPolicy(kDemoPolicy);
    await everyCallGives(kSwitchedOff);
    await world.control('mcp_set', { enabled: true });

    // Nothing of the refused calls reached the server.
    assert.deepEqual(await call(agent, 'skerry_list', { path: 'Мой диск' }), ok(rootListing));
  });
});
