// What the agent-server tests share: the fake company server and `sk-core serve` as processes in a
// temporary home, a storage added and signed in the way a person does it, and agent clients that
// start `sk-core --instance NAME mcp` through the MCP SDK's own stdio transport.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { closeSync, constants, openSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through ctest`);
  return value;
}

export const core = required('SK_CORE');
export const fakeserver = required('SK_FAKESERVER');
export const version = required('SK_VERSION');

// The demo data set's user and the files the tests read.
export const demo = {
  login: 'anna',
  password: 'anna-demo-1',
  name: 'Анна Смирнова',
  plan: '# План на квартал\n\n- запуск\n- отчёт\n',
  notes: 'Позвонить поставщику во вторник.\nСверить счета.\n',
};

const kSecond = 1000;

// Waits until `check` gives a value other than undefined; the condition is an outside process's
// state, which says nothing when it changes, so it is asked again until the deadline.
export async function until(what, check, limitMs = 30 * kSecond) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(50);
  }
}

// A child's lines on standard output, read one at a time.
class Lines {
  constructor(stream) {
    this.queue = [];
    this.waiting = [];
    this.ended = false;
    const reader = readline.createInterface({ input: stream });
    reader.on('line', (line) => {
      const next = this.waiting.shift();
      if (next) next.resolve(line);
      else this.queue.push(line);
    });
    reader.on('close', () => {
      this.ended = true;
      for (const w of this.waiting.splice(0)) w.reject(new Error('the output ended'));
    });
  }
  next() {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (this.ended) return Promise.reject(new Error('the output ended'));
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }
}

export class World {
  // With `server`, the fake server runs with its demo data; with `serve` as well, the service runs
  // signed in to it with agent access switched on.
  static async start({ server = true, serve = true, instance = 'peers' } = {}) {
    const world = new World(instance);
    try {
      await world.#start(server, serve);
    } catch (error) {
      await world.stop();
      throw error;
    }
    return world;
  }

  constructor(instance) {
    this.instance = instance;
    this.agents = [];
    this.log = [];
  }

  async #start(server, serve) {
    this.dir = await mkdtemp(path.join(os.tmpdir(), 'sk-mcp-'));
    this.home = path.join(this.dir, 'home');
    this.tmp = path.join(this.dir, 'tmp');
    await mkdir(this.home, { mode: 0o700 });
    await mkdir(this.tmp, { mode: 0o700 });
    this.env = { ...process.env, HOME: this.home, NO_COLOR: '1' };
    this.root = path.join(this.home, 'Library', 'Application Support', 'Skerry', this.instance);
    if (server) await this.#startServer();
    if (serve) await this.#startService();
  }

  async #startServer() {
    this.fake = spawn(fakeserver, ['--seed', 'demo', '--control', '--dir', path.join(this.dir, 'server')], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.fakeLines = new Lines(this.fake.stdout);
    for (;;) {
      const line = await this.fakeLines.next();
      if (line === 'ready') break;
      const [key, value] = [line.slice(0, line.indexOf(': ')), line.slice(line.indexOf(': ') + 2)];
      if (key === 'url') this.url = value;
      if (key === 'ca') this.caPath = value;
    }
    if (!this.url || !this.caPath) throw new Error('sk-fakeserver printed no url or CA');
  }

  async #startService() {
    this.serve = spawn(core, ['--instance', this.instance, 'serve', '--no-mount'], {
      env: this.env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.serve.stderr.on('data', (chunk) => this.log.push(chunk.toString()));
    this.serveExit = once(this.serve, 'exit');
    await until('sk-core serve to answer', async () => {
      if (this.serve.exitCode !== null) throw new Error(`sk-core serve ended: ${this.log.join('')}`);
      return (await this.sk(['status'])).code === 0 ? true : undefined;
    });
    // The fake server's certificate authority, trusted as an organisation's certificate.
    const pem = await readFile(this.caPath, 'utf8');
    await this.control('ca_add', { pem });
    await this.expectSk(['add-storage', this.url]);
    const login = await this.expectSk(['login', '--user', demo.login], `${demo.password}\n`);
    if (login.out !== `Вход выполнен: ${demo.name}\n`) throw new Error(`login: ${login.out}`);
    await this.control('mcp_set', { enabled: true });
  }

  // One `sk-core --instance NAME ...` run with `input` on its standard input.
  sk(args, input = '') {
    const child = spawn(core, ['--instance', this.instance, ...args], { env: this.env });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.stderr.on('data', (chunk) => (err += chunk));
    child.stdin.on('error', () => {});  // a command that reads nothing may end before its input
    child.stdin.end(input);
    const timer = setTimeout(() => child.kill('SIGKILL'), 60 * kSecond);
    return new Promise((resolve, reject) => {
      child.on('error', reject);
      child.on('close', (code) => {
        clearTimeout(timer);
        resolve({ code, out, err });
      });
    });
  }

  async expectSk(args, input) {
    const ran = await this.sk(args, input);
    if (ran.code !== 0) throw new Error(`sk-core ${args.join(' ')}: ${ran.code} ${ran.err}`);
    return ran;
  }

  // One command through the service's control socket, as the desktop application sends it; its
  // result, or a thrown error with the service's text.
  control(cmd, params = {}) {
    return new Promise((resolve, reject) => {
      // Through a descriptor of its folder, as the core's own clients do: under a deep home the
      // socket's path is longer than a socket address holds.
      const folder = openSync(this.root, constants.O_RDONLY | constants.O_DIRECTORY);
      const socket = net.createConnection(`/proc/self/fd/${folder}/control.sock`);
      socket.on('close', () => closeSync(folder));
      let got = '';
      socket.setEncoding('utf8');
      socket.on('error', reject);
      socket.on('connect', () => socket.write(JSON.stringify({ cmd, ...params }) + '\n'));
      socket.on('data', (chunk) => {
        got += chunk;
        const end = got.indexOf('\n');
        if (end < 0) return;
        socket.end();
        const reply = JSON.parse(got.slice(0, end));
        if (reply.ok) resolve(reply.result);
        else reject(new Error(`${cmd}: ${reply.error}`));
      });
    });
  }

  // Sets the organisation's policy on the fake server (which tells the service through its change
  // feed) and waits until the service holds it.
  async setPolicy(policy) {
    this.fake.stdin.write(JSON.stringify({ policy }) + '\n');
    const answer = await this.fakeLines.next();
    if (answer !== 'ok') throw new Error(`sk-fakeserver control: ${answer}`);
    // The service's first look at the change feed after its sign-in is followed by a pause of
    // its own before it waits on the feed; a change made then is seen only after that pause.
    const allowed = policy.mcp_allowed !== false;
    await until(
      'the service to take the policy',
      async () => ((await this.control('mcp_status')).allowed === allowed ? true : undefined),
      60 * kSecond,
    );
  }

  // An agent application's client connected to a new `sk-core --instance NAME mcp`. Its temporary
  // files go to this world's own folder, so a test can see that none is left behind.
  async agent() {
    const transport = new StdioClientTransport({
      command: core,
      args: ['--instance', this.instance, 'mcp'],
      env: { HOME: this.home, TMPDIR: this.tmp, NO_COLOR: '1' },
      stderr: 'pipe',
    });
    const client = new Client({ name: 'skerry-peer-tests', version: '1.0.0' });
    transport.stderr.on('data', (chunk) => this.log.push(chunk.toString()));
    // Every message as the transport read it, before the SDK's schemas of results drop members
    // they do not know: the tests see every member the server sent (the transport itself rebuilds
    // the outer object, so the order of its members is not the wire's).
    client.received = [];
    let handler;
    Object.defineProperty(transport, 'onmessage', {
      get: () => handler,
      set: (next) => {
        handler = next && ((message, extra) => {
          client.received.push(message);
          next(message, extra);
        });
      },
    });
    try {
      await client.connect(transport);
    } catch (error) {
      error.message += `\nwhat the processes logged:\n${this.log.join('')}`;
      throw error;
    }
    this.agents.push(client);
    return client;
  }

  async stop() {
    for (const agent of this.agents) await agent.close();
    if (this.serve && this.serve.exitCode === null) {
      this.serve.kill('SIGINT');
      await this.serveExit;
    }
    if (this.fake && this.fake.exitCode === null) {
      const exited = once(this.fake, 'exit');
      this.fake.stdin.end();  // the end of its controls stops it
      await exited;
    }
    if (this.dir) await rm(this.dir, { recursive: true, force: true });
  }
}

// The last reply the agent received, as sent.
export function lastReply(agent) {
  return agent.received.findLast((m) => 'result' in m || 'error' in m);
}

// A tool's answer as sent, checked to be one text: {content: [{type, text}]}, with "isError" true
// on a failure and absent otherwise.
export async function call(agent, name, args) {
  await agent.callTool({ name, arguments: args });
  return lastReply(agent).result;
}

export const ok = (text) => ({ content: [{ type: 'text', text }] });
export const refused = (text) => ({ content: [{ type: 'text', text }], isError: true });
