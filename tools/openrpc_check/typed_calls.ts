// A few calls as a front end writes them against the generated typings; compiled, not run.
import type {
  ChannelList,
  Message,
  MessageList,
  MessageSend,
  ReadMark,
  RpcDiscover,
  SystemPing,
  UserMe,
} from "./generated/index";

declare function request(method: string, params: Record<string, unknown>): Promise<unknown>;

function byName<F extends (...args: any[]) => Promise<unknown>>(
  method: string,
  names: string[],
): F {
  return ((...args: unknown[]) => {
    const params: Record<string, unknown> = {};
    names.forEach((name, i) => {
      if (args[i] !== undefined) params[name] = args[i];
    });
    return request(method, params);
  }) as F;
}

const ping = byName<SystemPing>("system.ping", []);
const me = byName<UserMe>("user.me", []);
const channels = byName<ChannelList>("channel.list", ["workspace_id", "member_of"]);
const send = byName<MessageSend>("message.send", ["channel_id", "user_id", "content"]);
const list = byName<MessageList>("message.list", ["channel_id", "limit"]);
const mark = byName<ReadMark>("read.mark", ["channel_id", "user_id", "last_read_msg"]);
const discover = byName<RpcDiscover>("rpc.discover", []);

export async function tour(): Promise<string[]> {
  const pong: true = (await ping()).pong;
  const caller = await me();
  const general = (await channels(1))[0];
  const sent: Message = await send(general.id, undefined, "hello");
  const page: Message[] = await list(general.id, 50);
  const edited: string | null = page[0].edited_at;
  await mark(general.id, undefined, sent.id);
  const document = await discover();
  return [String(pong), JSON.stringify(caller), sent.content, String(edited), String(document)];
}
