// Chinese labels of the server's codes; an unknown code shows as it is.
export const tokenStatus: Record<string, [string, string]> = {
  active: ['有效', 'green'],
  claimed: ['已领取', 'blue'],
  consumed: ['已上传', 'cyan'],
  expired: ['已过期', 'orange'],
  superseded: ['已作废', 'default'],
};

export const supportTypes: Record<string, string> = {
  location: '存放位置',
  supplier: '供应商',
  category: '资产分类',
  depreciation: '折旧方式',
};

export const domainTypes: Record<string, string> = {
  accessory: '配件',
  consumable: '耗材',
  license: '软件许可',
  failure: '故障',
  request: '申请',
};

export const domainActionLabels: Record<string, string> = {
  submit: '提交',
  approve: '批准',
  reject: '驳回',
  start: '开始处理',
  resolve: '解决',
  close: '关闭',
  issue: '发放',
  consume: '领用',
  renew: '续期',
  disable: '停用',
};

export const recordStatus: Record<string, [string, string]> = {
  active: ['启用', 'green'],
  inactive: ['停用', 'default'],
  pending: ['待处理', 'orange'],
  approved: ['已批准', 'blue'],
  processing: ['处理中', 'processing'],
  closed: ['已关闭', 'default'],
  disabled: ['已停用', 'default'],
};

export const taskStatus: Record<string, [string, string]> = {
  queued: ['排队中', 'default'],
  'offline-pending': ['等待离线导入', 'default'],
  running: ['执行中', 'processing'],
  retrying: ['重试中', 'orange'],
  completed: ['已完成', 'green'],
  failed: ['失败', 'red'],
};

export const label = (table: Record<string, string>, code: string) => table[code] ?? code;
