// Which field of the alarm rule form a check message of the rule endpoints is
// about, so that it shows beside that field; the rest show above the buttons.
const kFieldWords: [string, string][] = [
  ['规则名称', 'name'],
  ['监控变量', 'tag'],
  ['报警阈值', 'threshold'],
  ['恢复回差', 'deadband'],
  ['触发延时', 'delay_sec'],
  ['提醒', 'notify_after_min'],
  ['关联设备', 'device_unit_id'],
  ['规则 ID', 'id'],
  ['ID', 'id'],
];

export function fieldOfMessage(message: string): string | null {
  for (const [word, field] of kFieldWords) if (message.includes(word)) return field;
  return null;
}

export function messagesByField(messages: string[]): { fields: Record<string, string[]>; general: string[] } {
  const fields: Record<string, string[]> = {};
  const general: string[] = [];
  for (const m of messages) {
    const f = fieldOfMessage(m);
    if (f) (fields[f] ??= []).push(m);
    else general.push(m);
  }
  return { fields, general };
}
